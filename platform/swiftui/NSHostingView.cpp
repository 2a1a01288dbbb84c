/*
 * Turns a tree of view values into positioned render nodes, and lets callers print, search and
 * operate that tree. Build makes the nodes and hands inherited settings down, size answers how
 * large a node would be for a proposal, and place gives out rectangles in the host's coordinates.
 * An update replaces the whole tree, so what must last, such as native views and opacity fades,
 * sits in the host under the node's path. State changes queue an update on the main queue, while
 * reads such as root() refresh a stale tree first.
 */
#include "platform/swiftui/NSHostingView.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <numeric>

#include "platform/bundle/NSBundle.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/swiftui/NSHostingViewTesting.h"
#include "platform/swiftui/ViewNode.h"

namespace {

// The size a parent offers. A missing dimension asks for the ideal size, 0 for the least and
// infinity for the most a node would take; the three content-size queries of the host differ in
// just this.
struct Proposal {
    std::optional<double> width;
    std::optional<double> height;
};

// Raw pointers: the constructor adds a host and the destructor removes it. The list is not freed,
// so a host destroyed during exit still finds it.
std::vector<NSHostingView*>& hosts() {
    static auto* list = new std::vector<NSHostingView*>;
    return *list;
}

std::map<std::string, NSSize>& imageSizes() {
    static auto* sizes = new std::map<std::string, NSSize>;
    return *sizes;
}

// Fades take both their start and their current time from here; mixing in another clock would
// upset the elapsed fraction.
double now() {
    return sim::toSeconds(sim::Clock::now().time_since_epoch());
}

// Counts UTF-8 characters by skipping continuation bytes, whose top bits are 10. An "é" stored as
// two bytes counts once, so text widths do not grow with the encoding.
std::size_t characterCount(const std::string& text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// Values within 1e-9 of zero, negative zero among them, print as "0", which keeps rounding noise
// out of dumps.
std::string num(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", std::abs(value) < 1e-9 ? 0.0 : value);
    return text;
}

std::string rect(NSRect r) {
    return "[" + num(r.origin.x) + " " + num(r.origin.y) + " " + num(r.size.width) + " " +
           num(r.size.height) + "]";
}

// Gives the offset of the child inside the room. It goes negative when the child is larger: a
// width of 140 centred in 100 gives -20, an equal overhang on both sides.
double align(HorizontalAlignment a, double room, double size) {
    switch (a) {
        case HorizontalAlignment::leading:
            return 0;
        case HorizontalAlignment::center:
            return (room - size) / 2;
        case HorizontalAlignment::trailing:
            return room - size;
    }
    return 0;
}

double align(VerticalAlignment a, double room, double size) {
    switch (a) {
        case VerticalAlignment::top:
        // Baselines are not measured, so this case is laid out like top.
        case VerticalAlignment::firstTextBaseline:
            return 0;
        case VerticalAlignment::center:
            return (room - size) / 2;
        case VerticalAlignment::bottom:
            return room - size;
    }
    return 0;
}

// Moves the child inside the room but keeps its size, even where it sticks out.
NSRect aligned(NSRect room, NSSize size, Alignment a) {
    return {{room.origin.x + align(a.horizontal, room.size.width, size.width),
             room.origin.y + align(a.vertical, room.size.height, size.height)},
            size};
}

// Picks a frame's own size along one axis. Without bounds it hugs the child. With a single bound
// the child's size stands in for the other: a child of 40, no minimum and an infinite maximum take
// all of a proposed 300, while a minimum of 100 turns a proposed 50 into 100.
double clampFrame(std::optional<double> proposed, double child, std::optional<double> lo,
                  std::optional<double> hi) {
    if (!lo && !hi) return child;
    double lower = lo.value_or(child);
    // std::clamp needs lower <= upper, so a maximum below the minimum is raised to it.
    double upper = std::max(lower, hi.value_or(child));
    return std::clamp(proposed.value_or(child), lower, upper);
}

// A missing proposal stays missing, so the child can still answer with its ideal size. The minimum
// is applied last and wins over a smaller maximum.
std::optional<double> clampProposal(std::optional<double> p, std::optional<double> lo,
                                    std::optional<double> hi) {
    if (!p) return p;
    double v = *p;
    if (hi) v = std::min(v, *hi);
    if (lo) v = std::max(v, *lo);
    return v;
}

const char* alignmentName(HorizontalAlignment a) {
    return a == HorizontalAlignment::leading    ? "leading"
           : a == HorizontalAlignment::trailing ? "trailing"
                                                : "center";
}

const char* alignmentName(VerticalAlignment a) {
    return a == VerticalAlignment::top      ? "top"
           : a == VerticalAlignment::bottom ? "bottom"
                                            : "center";
}

// Joins the texts below a node into the label that searches match, in child order. For a child
// that is a background node only its content is read, so text drawn behind a label does not become
// part of it.
std::string collectText(const RenderNode& node) {
    if (node.kind() == "Text") return node.text();
    std::string text;
    for (const auto& child : node.children()) {
        if (child->kind() == "background") {
            if (!child->children().empty()) text += collectText(*child->children()[0]);
            continue;
        }
        std::string part = collectText(*child);
        if (part.empty()) continue;
        if (!text.empty()) text += " ";
        text += part;
    }
    return text;
}

}  // namespace

namespace swiftui_detail {
// It is not known here which hosts read the changed state, so all are marked. Marking only queues
// work, and the list is not changed while it is walked.
void stateDidChange() {
    for (NSHostingView* host : hosts()) host->setNeedsUpdate();
}
}  // namespace swiftui_detail

// Evaluates views into render nodes and lays them out.
class RenderBuilder {
  public:
    explicit RenderBuilder(NSHostingView& host) : host_(host) {}

    // Makes the node for a view and, for most kinds, its subtree. The path of child indexes, such
    // as "0/1/0", is the node's identity across updates: the same place in the tree finds the same
    // stored state again.
    std::unique_ptr<RenderNode> build(const View& view, RenderNode* parent,
                                      const std::string& path) {
        auto n = std::make_unique<RenderNode>();
        const ViewNode& v = *view.node();
        n->node_ = view.node();
        n->parent_ = parent;
        n->path_ = path;
        n->host_ = &host_;
        // Inherited settings come first, so that the cases below can override them before their
        // own children copy them.
        if (parent) inherit(*n, *parent);
        switch (v.kind) {
            case NodeKind::empty:
                n->kind_ = "EmptyView";
                break;
            case NodeKind::text:
                n->kind_ = "Text";
                n->text_ = v.name;
                if (v.localized) {
                    // Without a main bundle the key itself remains as the text.
                    if (auto bundle = NSBundle::mainBundle())
                        n->text_ = bundle->localizedStringForKey(v.name, "", "");
                }
                break;
            case NodeKind::image:
                n->kind_ = "Image";
                n->text_ = v.name;
                n->accessibilityLabel_ = v.imageLabel;
                break;
            case NodeKind::button: {
                n->kind_ = "Button";
                // The innermost style around the button applies. A null entry on the stack means
                // the default style, as does an empty stack.
                auto style = styles_.empty() ? nullptr : styles_.back();
                ButtonStyleConfiguration configuration{v.children.at(0), false};
                View body = style ? style->makeBody(configuration)
                                  : DefaultButtonStyle().makeBody(configuration);
                addChild(*n, body, 0);
                // The label is read from the finished children, so it has to follow addChild.
                n->text_ = collectText(*n);
                break;
            }
            case NodeKind::toggle:
                n->kind_ = "Toggle";
                addChild(*n, v.children.at(0), 0);
                n->text_ = collectText(*n);
                break;
            // Child 0 of the view is the label and the rest are options. The options are built
            // just to read their titles; the nodes are dropped, and the selected one is built
            // again as child 1 of the picker.
            case NodeKind::picker: {
                n->kind_ = "Picker";
                addChild(*n, v.children.at(0), 0);
                n->text_ = collectText(*n);
                std::optional<std::size_t> selected;
                auto current = v.selection->get();
                for (std::size_t i = 1; i < v.children.size(); ++i) {
                    auto option =
                        build(v.children[i], n.get(), path + "/option" + std::to_string(i));
                    // An option without a tag goes by its position, counted from 0. The walk goes
                    // down through the wrapping modifiers from the outside, so the outermost tag
                    // wins.
                    std::int64_t tag = static_cast<std::int64_t>(i - 1);
                    for (const ViewNode* m = v.children[i].node().get();
                         m && m->kind == NodeKind::modifier;
                         m = m->children.empty() ? nullptr : m->children[0].node().get()) {
                        if (m->modifier == ModifierKind::tag) {
                            tag = m->tag;
                            break;
                        }
                    }
                    n->options_.push_back({tag, collectText(*option)});
                    // With duplicate tags the first matching option is the one shown.
                    if (tag == current && !selected) selected = i;
                }
                if (selected) addChild(*n, v.children[*selected], 1);
                break;
            }
            case NodeKind::spacer:
                n->kind_ = "Spacer";
                n->number_ = v.number.value_or(View::defaultSpacing);
                break;
            case NodeKind::divider:
                n->kind_ = "Divider";
                break;
            case NodeKind::vstack:
            case NodeKind::hstack:
            case NodeKind::zstack: {
                n->kind_ = v.kind == NodeKind::vstack   ? "VStack"
                           : v.kind == NodeKind::hstack ? "HStack"
                                                        : "ZStack";
                n->alignment_ =
                    v.kind == NodeKind::zstack ? v.alignment : Alignment{v.horizontal, v.vertical};
                n->number_ = v.spacing.value_or(View::defaultSpacing);
                int axis = v.kind == NodeKind::hstack ? 1 : v.kind == NodeKind::vstack ? 2 : 0;
                for (std::size_t i = 0; i < v.children.size(); ++i) {
                    addChild(*n, v.children[i], i);
                    // Only direct children learn the stack's direction. Spacers and dividers need
                    // it to know which way to stretch.
                    n->children_.back()->axis_ = axis;
                }
                break;
            }
            case NodeKind::geometry:
                // The content depends on the final size, so it is not built until place knows that
                // size.
                n->kind_ = "GeometryReader";
                break;
            case NodeKind::custom: {
                n->kind_ = v.name;
                // Noted on the host now; update subscribes once the whole tree is done.
                if (v.observed) observe(v.observed());
                addChild(*n, v.body(), 0);
                break;
            }
            case NodeKind::representable: {
                n->kind_ = v.name;
                // A native view is made once for its path and then reused, so it keeps its own
                // state across updates. A path left null by makeNSView is tried again on the next
                // build.
                auto& existing = host_.nativeViews_[path];
                if (!existing) existing = v.representable->makeNSView();
                if (existing) v.representable->updateNSView(*existing);
                n->nativeView_ = existing;
                // Marks the path as still in use, which saves the view from the sweep in update.
                host_.usedNativeViews_[path] = existing;
                break;
            }
            case NodeKind::color:
                n->kind_ = "Color";
                n->color_ = v.color;
                break;
            case NodeKind::shape:
                n->kind_ = v.name;
                n->number_ = v.cornerRadius;
                break;
            case NodeKind::gradient:
                n->kind_ = "LinearGradient";
                n->gradient_ = v.gradient;
                break;
            case NodeKind::modifier:
                buildModifier(*n, v);
                break;
        }
        return n;
    }

    // Measures without placing, and is called many times per layout with different proposals. The
    // answer may be larger than the proposal; the parent then decides how to align the overhang.
    NSSize size(RenderNode& n, Proposal p) {
        const ViewNode& v = *n.node_;
        switch (v.kind) {
            case NodeKind::empty:
                return {0, 0};
            case NodeKind::text:
                return textSize(n, p.width);
            case NodeKind::image: {
                NSSize natural = sim::ViewImages::size(v.name);
                // Without a resizable modifier the image ignores the proposal and keeps its
                // natural size.
                if (!resizable(n)) return natural;
                return {p.width.value_or(natural.width), p.height.value_or(natural.height)};
            }
            case NodeKind::button:
            case NodeKind::custom:
                return size(*n.children_.at(0), p);
            case NodeKind::toggle: {
                // The label gets what the control leaves over. A switch takes 32 plus a gap of 8,
                // so a proposed 200 leaves 160; a checkbox takes 14 plus 6 and leaves 180. The
                // offsets in place, 40 and 20, must match these sums.
                bool isSwitch = n.toggleStyle_ == "switch";
                double box = isSwitch ? 32 : 14;
                double gap = isSwitch ? 8 : 6;
                if (n.labelsHidden_) return {box, isSwitch ? 18.0 : 14.0};
                Proposal inner{
                    p.width ? std::optional(std::max(0.0, *p.width - box - gap)) : std::nullopt,
                    p.height};
                NSSize label = size(*n.children_.at(0), inner);
                return {box + gap + label.width, std::max(isSwitch ? 18.0 : 14.0, label.height)};
            }
            case NodeKind::picker: {
                // The label is measured at its ideal size and does not shrink. With a label of 60
                // and a proposed 200, the popup gets 200 - 68 = 132; with a proposed 50 it gets 0
                // and the picker answers 68.
                NSSize label = n.labelsHidden_ ? NSSize{} : size(*n.children_.at(0), {});
                double labelRoom = n.labelsHidden_ ? 0 : label.width + 8;
                double popup = pickerIdealWidth(n);
                if (p.width) popup = std::max(0.0, *p.width - labelRoom);
                return {labelRoom + popup, std::max(22.0, label.height)};
            }
            case NodeKind::spacer: {
                // Fills the proposal along the stack's direction but not below its minimum, and
                // takes no room across it. Outside a stack it fills both ways.
                double min = n.number_;
                if (n.axis_ == 1) return {std::max(min, p.width.value_or(min)), 0};
                if (n.axis_ == 2) return {0, std::max(min, p.height.value_or(min))};
                return {p.width.value_or(min), p.height.value_or(min)};
            }
            case NodeKind::divider:
                // One unit thick: upright in a horizontal stack, lying flat elsewhere.
                if (n.axis_ == 1) return {1, p.height.value_or(0)};
                return {p.width.value_or(0), 1};
            case NodeKind::vstack:
                return stack(n, p, false, nullptr);
            case NodeKind::hstack:
                return stack(n, p, true, nullptr);
            case NodeKind::zstack: {
                // The layers share one proposal, and the result is the largest width and the
                // largest height, possibly from different layers.
                NSSize result;
                for (auto& child : n.children_) {
                    NSSize s = size(*child, p);
                    result.width = std::max(result.width, s.width);
                    result.height = std::max(result.height, s.height);
                }
                return result;
            }
            case NodeKind::representable: {
                // A dimension without an intrinsic size counts as 0, and is used only where
                // nothing was proposed.
                NSSize natural{0, 0};
                if (n.nativeView_) {
                    NSSize intrinsic = n.nativeView_->intrinsicContentSize();
                    if (intrinsic.width != NSViewNoIntrinsicMetric) natural.width = intrinsic.width;
                    if (intrinsic.height != NSViewNoIntrinsicMetric)
                        natural.height = intrinsic.height;
                }
                return {p.width.value_or(natural.width), p.height.value_or(natural.height)};
            }
            case NodeKind::geometry:
            case NodeKind::color:
            case NodeKind::shape:
            case NodeKind::gradient:
                // These fill whatever is offered; 10 is the size used where no proposal is made.
                return {p.width.value_or(10), p.height.value_or(10)};
            case NodeKind::modifier:
                return modifierSize(n, v, p);
        }
        return {0, 0};
    }

    // Records the final rectangle and passes rectangles down. Origins are summed on the way, so
    // every frame is relative to the host and not to the parent node. Children are measured again
    // here, because the last call to size may have used another proposal.
    void place(RenderNode& n, NSRect r) {
        n.frame_ = r;
        const ViewNode& v = *n.node_;
        switch (v.kind) {
            case NodeKind::button:
            case NodeKind::custom:
                place(*n.children_.at(0), r);
                break;
            case NodeKind::toggle: {
                if (n.labelsHidden_) break;
                bool isSwitch = n.toggleStyle_ == "switch";
                double offset = isSwitch ? 40 : 20;
                Proposal inner{std::max(0.0, r.size.width - offset), r.size.height};
                NSSize label = size(*n.children_.at(0), inner);
                place(*n.children_.at(0),
                      {{r.origin.x + offset, r.origin.y + (r.size.height - label.height) / 2},
                       label});
                break;
            }
            case NodeKind::picker: {
                double x = r.origin.x;
                if (!n.labelsHidden_) {
                    NSSize label = size(*n.children_.at(0), {});
                    place(*n.children_.at(0),
                          {{x, r.origin.y + (r.size.height - label.height) / 2}, label});
                    x += label.width + 8;
                } else {
                    // A hidden label still gets an empty frame at the picker's corner.
                    place(*n.children_.at(0), {{x, r.origin.y}, {0, 0}});
                }
                if (n.children_.size() > 1) {
                    // The selected option is drawn at its ideal size, 8 in from the popup's left
                    // edge. The width of the popup is not applied to it.
                    auto& shown = *n.children_[1];
                    NSSize s = size(shown, {});
                    place(shown, {{x + 8, r.origin.y + (r.size.height - s.height) / 2}, s});
                }
                break;
            }
            case NodeKind::vstack:
                // Runs the stack's division of room again with the final size, this time with a
                // rectangle to place into.
                stack(n, {r.size.width, r.size.height}, false, &r);
                break;
            case NodeKind::hstack:
                stack(n, {r.size.width, r.size.height}, true, &r);
                break;
            case NodeKind::zstack:
                for (auto& child : n.children_) {
                    NSSize s = size(*child, {r.size.width, r.size.height});
                    place(*child, aligned(r, s, n.alignment_));
                }
                break;
            case NodeKind::geometry: {
                // Content from an earlier placement is dropped and built anew for this size.
                // Building thus goes on during the place pass, so update may not treat its lists
                // of used views and observed objects as complete before that pass ends.
                n.children_.clear();
                addChild(n, v.geometry(GeometryProxy{r.size}), 0);
                auto& child = *n.children_[0];
                NSSize s = size(child, {r.size.width, r.size.height});
                // The content sits at the top left corner; there is no alignment to apply.
                place(child, {r.origin, s});
                break;
            }
            case NodeKind::representable:
                if (n.nativeView_) {
                    n.nativeView_->setFrame(r);
                    // Native views are direct subviews of the host, however deep their node is,
                    // which matches the host-relative frames. A view that is already there is not
                    // added again.
                    if (n.nativeView_->superview().get() != &host_) host_.addSubview(n.nativeView_);
                }
                break;
            case NodeKind::modifier:
                placeModifier(n, v, r);
                break;
            default:
                break;
        }
    }

  private:
    // The child's path is the parent's plus the index, so the index has to be the child's fixed
    // place and not, say, a running counter.
    void addChild(RenderNode& parent, const View& view, std::size_t index) {
        parent.children_.push_back(
            build(view, &parent, parent.path_ + "/" + std::to_string(index)));
    }

    // Copies the settings that act on a whole subtree. Labels, insets and opacity are left out:
    // they belong to the one node.
    static void inherit(RenderNode& n, const RenderNode& parent) {
        n.font_ = parent.font_;
        n.foreground_ = parent.foreground_;
        n.lineLimit_ = parent.lineLimit_;
        n.textAlignment_ = parent.textAlignment_;
        n.minimumScale_ = parent.minimumScale_;
        n.tracking_ = parent.tracking_;
        n.disabled_ = parent.disabled_;
        n.buttonStyle_ = parent.buttonStyle_;
        n.toggleStyle_ = parent.toggleStyle_;
        n.labelsHidden_ = parent.labelsHidden_;
        n.activeAnimation_ = parent.activeAnimation_;
    }

    // Null objects are skipped. The same object may be noted more than once; update sorts that
    // out.
    void observe(std::vector<std::shared_ptr<ObservableObject>> objects) {
        for (auto& object : objects)
            if (object) host_.observed_.push_back(std::move(object));
    }

    // Looks up through the chain of modifiers around the image and stops at the first container,
    // so a resizable modifier elsewhere in the tree has no effect.
    bool resizable(const RenderNode& n) const {
        for (auto* p = n.parent_; p && p->kind_ != "Button"; p = p->parent_) {
            if (p->kind_ == "resizable") return true;
            if (p->node_->kind != NodeKind::modifier) break;
        }
        return false;
    }

    // The nearest fontWeight above replaces the weight of the inherited font, whichever of the two
    // modifiers is nearer.
    Font textFont(const RenderNode& n) const {
        Font font = n.font_;
        for (auto* p = n.parent_; p; p = p->parent_) {
            if (p->kind_ == "fontWeight") {
                font.weight = p->node_->weight;
                break;
            }
        }
        return font;
    }

    // Estimates a text's size from its character count and stores the font, scale and line count
    // on the node for dumps. A repeated call overwrites them, so they describe the latest
    // measurement.
    NSSize textSize(RenderNode& n, std::optional<double> width) {
        n.font_ = textFont(n);
        double fontSize = n.font_.size;
        // A character is taken as 0.6 of the font size plus tracking. Four characters at size 10
        // without tracking give 24 by 12.
        double ideal =
            static_cast<double>(characterCount(n.text_)) * (fontSize * 0.6 + n.tracking_);
        double lineHeight = fontSize * 1.2;
        n.textScale_ = 1;
        n.lines_ = 1;
        if (!width || *width >= ideal) return {ideal, lineHeight};
        double w = std::max(0.0, *width);
        // A single line shrinks instead of wrapping, but not below the minimum scale. For a width
        // of 24 offered 10 with a minimum of 0.5, the scale is 0.5, not 0.42; the width is cut to
        // 10 and the height is 6.
        if (n.lineLimit_ && *n.lineLimit_ == 1) {
            double scale =
                ideal > 0 ? std::clamp(w / ideal, std::min(1.0, n.minimumScale_), 1.0) : 1;
            n.textScale_ = scale;
            return {std::min(ideal * scale, w), lineHeight * scale};
        }
        // Offered 10, a width of 24 wraps to 3 lines. The small subtraction stops a rounding error
        // from adding a line when the text fits exactly. At width 0 each character gets a line,
        // which avoids dividing by zero.
        int lines = w > 0 ? static_cast<int>(std::ceil(ideal / w - 1e-9))
                          : static_cast<int>(characterCount(n.text_));
        if (n.lineLimit_) lines = std::min(lines, *n.lineLimit_);
        // At least one line, even if the line limit is 0 or less.
        n.lines_ = std::max(1, lines);
        return {w, n.lines_ * lineHeight};
    }

    // The popup is as wide as its longest title plus 28. A longest title of 5 characters at size
    // 10 gives 30 + 28 = 58.
    double pickerIdealWidth(RenderNode& n) const {
        double widest = 0;
        for (const auto& option : n.options_)
            widest = std::max(
                widest, static_cast<double>(characterCount(option.title)) * n.font_.size * 0.6);
        return widest + 28;
    }

    // Sizes a stack for the proposal and, with `into`, places its children.
    NSSize stack(RenderNode& n, Proposal p, bool horizontal, const NSRect* into) {
        // Empty views are left out, so they use up no spacing either.
        std::vector<RenderNode*> kids;
        for (auto& child : n.children_)
            if (child->kind_ != "EmptyView") kids.push_back(child.get());
        if (kids.empty()) return {0, 0};
        double spacing = n.number_ * static_cast<double>(kids.size() - 1);
        auto along = [&](NSSize s) { return horizontal ? s.width : s.height; };
        auto across = [&](NSSize s) { return horizontal ? s.height : s.width; };
        auto propose = [&](std::optional<double> main) {
            return horizontal ? Proposal{main, p.height} : Proposal{p.width, main};
        };
        // Without a proposal along the stack there is nothing to share out, and the children take
        // their ideal sizes.
        std::optional<double> room = horizontal ? p.width : p.height;
        std::vector<NSSize> sizes(kids.size());
        if (!room) {
            for (std::size_t i = 0; i < kids.size(); ++i)
                sizes[i] = size(*kids[i], propose(std::nullopt));
        } else {
            // A child's flexibility is the gap between the most and the least it would take along
            // the stack: 0 for a fixed image, infinite for a color.
            std::vector<double> flexibility(kids.size());
            for (std::size_t i = 0; i < kids.size(); ++i)
                flexibility[i] =
                    along(size(*kids[i], propose(infinity))) - along(size(*kids[i], propose(0.0)));
            std::vector<std::size_t> order(kids.size());
            std::iota(order.begin(), order.end(), 0);
            // Rigid children choose first, so that what they leave unused goes to the flexible
            // ones. Take a width of 100, a spacing of 10, an image of 30 and a color: the image is
            // offered 45 and takes 30, and the color is offered the remaining 60. The sort is
            // stable, so equals keep their order.
            std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
                return flexibility[a] < flexibility[b];
            });
            double remaining = *room - spacing;
            std::size_t left = kids.size();
            for (std::size_t i : order) {
                // The order of the arguments matters. With infinite room, the first unbounded
                // child leaves infinity minus infinity, which is NaN, and std::max(0.0, NaN) gives
                // 0.0. It also turns an overdrawn remainder into 0.
                double offer = std::max(0.0, remaining / static_cast<double>(left));
                sizes[i] = size(*kids[i], propose(offer));
                remaining -= along(sizes[i]);
                --left;
            }
        }
        // The total is summed from the answers and not taken from the proposal, so a stack can
        // come out smaller or larger than its offer.
        double total = spacing;
        double cross = 0;
        for (const auto& s : sizes) {
            total += along(s);
            cross = std::max(cross, across(s));
        }
        if (into) {
            // Sizes were stored by child index, so placing follows the order of the children and
            // not the order in which they were served.
            double offset = 0;
            for (std::size_t i = 0; i < kids.size(); ++i) {
                NSRect r;
                r.size = sizes[i];
                if (horizontal) {
                    r.origin = {into->origin.x + offset,
                                into->origin.y + align(n.alignment_.vertical, into->size.height,
                                                       sizes[i].height)};
                } else {
                    r.origin = {into->origin.x + align(n.alignment_.horizontal, into->size.width,
                                                       sizes[i].width),
                                into->origin.y + offset};
                }
                place(*kids[i], r);
                offset += along(sizes[i]) + n.number_;
            }
        }
        return horizontal ? NSSize{total, cross} : NSSize{cross, total};
    }

    // Sets up the modifier's node and then builds the content below it. Fields that children
    // inherit have to be set before addChild, because a child copies them the moment it is built.
    void buildModifier(RenderNode& n, const ViewNode& v) {
        const View& content = v.children.at(0);
        bool pushedStyle = false;
        switch (v.modifier) {
            case ModifierKind::padding:
                n.kind_ = "padding";
                n.insets_ = v.insets;
                break;
            case ModifierKind::frame:
                n.kind_ = "frame";
                // A fixed frame is a flexible one whose minimum and maximum are equal. An absent
                // width leaves both unset, and the frame then hugs its child in that direction.
                n.flex_ = {v.width,      std::nullopt, v.width,    v.height,
                           std::nullopt, v.height,     v.alignment};
                n.alignment_ = v.alignment;
                break;
            case ModifierKind::flexFrame:
                n.kind_ = "frame";
                n.flex_ = v.flex;
                n.alignment_ = v.alignment;
                break;
            case ModifierKind::fixedSize:
                n.kind_ = "fixedSize";
                break;
            case ModifierKind::aspectRatio:
                n.kind_ = "aspectRatio";
                n.number_ = v.number.value_or(0);
                break;
            case ModifierKind::resizable:
                n.kind_ = "resizable";
                break;
            case ModifierKind::font:
                n.kind_ = "font";
                n.font_ = v.font;
                break;
            case ModifierKind::fontWeight:
                n.kind_ = "fontWeight";
                break;
            case ModifierKind::foregroundColor:
                n.kind_ = "foregroundColor";
                n.foreground_ = v.color;
                n.color_ = v.color;
                break;
            case ModifierKind::tracking:
                n.kind_ = "tracking";
                n.tracking_ = v.number.value_or(0);
                n.number_ = n.tracking_;
                break;
            case ModifierKind::lineLimit:
                n.kind_ = "lineLimit";
                n.lineLimit_ = v.lines;
                break;
            case ModifierKind::multilineTextAlignment:
                n.kind_ = "multilineTextAlignment";
                n.textAlignment_ = v.textAlignment;
                break;
            case ModifierKind::minimumScaleFactor:
                n.kind_ = "minimumScaleFactor";
                n.minimumScale_ = v.number.value_or(1);
                n.number_ = n.minimumScale_;
                break;
            case ModifierKind::background:
                n.kind_ = "background";
                n.alignment_ = v.alignment;
                break;
            case ModifierKind::cornerRadius:
                n.kind_ = "cornerRadius";
                n.number_ = v.number.value_or(0);
                break;
            case ModifierKind::clipped:
                n.kind_ = "clipped";
                break;
            case ModifierKind::clipShape:
                n.kind_ = "clipShape";
                n.number_ = v.number.value_or(0);
                break;
            case ModifierKind::contentShape:
                n.kind_ = "contentShape";
                break;
            case ModifierKind::shadow:
                n.kind_ = "shadow";
                n.color_ = v.color;
                n.number_ = v.number.value_or(0);
                break;
            case ModifierKind::border:
                n.kind_ = "border";
                n.color_ = v.color;
                n.number_ = v.number.value_or(1);
                break;
            case ModifierKind::opacity: {
                n.kind_ = "opacity";
                n.number_ = v.number.value_or(1);
                // A path seen for the first time starts at its target, so a new view appears
                // without a fade.
                auto [it, fresh] = host_.opacities_.try_emplace(n.path_);
                auto& state = it->second;
                if (fresh) {
                    state.target = state.from = n.number_;
                } else if (state.target != n.number_) {
                    // The shown value has to be read before the start, animation and target
                    // change, since it is computed from them. A fade from 1 to 0 that has reached
                    // 0.4 when the target turns back to 1 goes on from 0.4 without a jump.
                    state.from = host_.presentedOpacity(n.path_);
                    state.start = now();
                    state.animation = n.activeAnimation_;
                    state.target = n.number_;
                }
                break;
            }
            case ModifierKind::hidden:
                n.kind_ = "hidden";
                break;
            case ModifierKind::animation: {
                n.kind_ = "animation";
                n.animation_ = v.animation;
                // try_emplace leaves a stored value alone, so the comparison below sees the value
                // of the previous build. A first appearance does not animate.
                auto [it, fresh] = host_.animationValues_.try_emplace(n.path_, v.text);
                // Set for this build alone and inherited by the content, so just the opacity
                // changes that come with the new value are animated.
                if (!fresh && it->second != v.text) n.activeAnimation_ = v.animation;
                it->second = v.text;
                n.text_ = v.text;
                break;
            }
            case ModifierKind::accessibilityLabel:
                n.kind_ = "accessibilityLabel";
                n.accessibilityLabel_ = v.text;
                break;
            case ModifierKind::accessibilityHint:
                n.kind_ = "accessibilityHint";
                n.accessibilityHint_ = v.text;
                break;
            case ModifierKind::accessibilityHidden:
                n.kind_ = "accessibilityHidden";
                n.accessibilityHidden_ = v.flagA;
                break;
            case ModifierKind::buttonStyle:
                n.kind_ = "buttonStyle";
                n.buttonStyle_ = v.buttonStyle ? v.buttonStyle->name() : "default";
                n.text_ = n.buttonStyle_;
                // Buttons built inside the content find this style on top of the stack. It is
                // popped once the content is done, so siblings do not see it.
                styles_.push_back(v.buttonStyle);
                pushedStyle = true;
                break;
            case ModifierKind::toggleStyle:
                n.kind_ = "toggleStyle";
                n.toggleStyle_ = v.text;
                n.text_ = v.text;
                break;
            case ModifierKind::pickerStyle:
                n.kind_ = "pickerStyle";
                n.text_ = v.text;
                break;
            case ModifierKind::labelsHidden:
                n.kind_ = "labelsHidden";
                n.labelsHidden_ = true;
                break;
            case ModifierKind::disabled:
                n.kind_ = "disabled";
                // Disabling adds up: inside a disabled parent, an inner disabled(false) does not
                // switch a control on again.
                n.disabled_ = n.disabled_ || v.flagA;
                n.number_ = v.flagA ? 1 : 0;
                break;
            case ModifierKind::tag:
                n.kind_ = "tag";
                n.number_ = static_cast<double>(v.tag);
                break;
            case ModifierKind::help:
                n.kind_ = "help";
                n.text_ = v.text;
                break;
            case ModifierKind::custom:
                n.kind_ = v.text;
                n.text_ = v.text;
                // The custom body already contains the content where it wants it. The early return
                // keeps the content from being added a second time.
                addChild(n, v.customModifier->body(content), 0);
                return;
            case ModifierKind::observing:
                n.kind_ = "observing";
                observe(v.objects);
                break;
        }
        addChild(n, content, 0);
        if (pushedStyle) styles_.pop_back();
        // Child 1 is the layer behind. The layout code relies on child 0 being the content.
        if (v.modifier == ModifierKind::background) addChild(n, v.children.at(1), 1);
    }

    // Most modifiers do not affect layout and take the size of their content. A background is
    // among them: its second child is not asked, so it cannot enlarge the content.
    NSSize modifierSize(RenderNode& n, const ViewNode& v, Proposal p) {
        RenderNode& child = *n.children_.at(0);
        switch (v.modifier) {
            case ModifierKind::padding: {
                const auto& e = n.insets_;
                // The insets come off the offer and go back onto the answer. With 8 on each side,
                // an offer of 100 becomes 84, and content of 50 gives 66. A missing offer stays
                // missing.
                auto shrink = [](std::optional<double> x, double by) {
                    return x ? std::optional(std::max(0.0, *x - by)) : std::nullopt;
                };
                NSSize s = size(child, {shrink(p.width, e.leading + e.trailing),
                                        shrink(p.height, e.top + e.bottom)});
                return {s.width + e.leading + e.trailing, s.height + e.top + e.bottom};
            }
            case ModifierKind::frame:
            case ModifierKind::flexFrame:
                return frameSize(n, p, nullptr);
            case ModifierKind::fixedSize:
                // Dropping the proposal makes the content answer with its ideal size in that
                // direction, for example text that does not wrap.
                return size(child,
                            {v.flagA ? std::nullopt : p.width, v.flagB ? std::nullopt : p.height});
            case ModifierKind::aspectRatio:
                return size(child, aspectProposal(n, v, p));
            default:
                return size(child, p);
        }
    }

    // Turns the offer into one with the wanted ratio of width to height. It shapes only what the
    // content is offered; a content that ignores proposals keeps its own size.
    Proposal aspectProposal(RenderNode& n, const ViewNode& v, Proposal p) {
        double ratio = n.number_;
        // Without a given ratio the content's own ideal shape is used, or a square if that has no
        // height.
        if (ratio <= 0) {
            NSSize ideal = size(*n.children_.at(0), {});
            ratio = ideal.height > 0 ? ideal.width / ideal.height : 1;
        }
        if (p.width && p.height) {
            // Offered 200 by 100 at ratio 1, fit gives 100 by 100 and stays inside, while fill
            // gives 200 by 200 and covers the offer.
            double w = v.contentMode == ContentMode::fit ? std::min(*p.width, *p.height * ratio)
                                                         : std::max(*p.width, *p.height * ratio);
            return {w, w / ratio};
        }
        if (p.width) return {*p.width, *p.width / ratio};
        if (p.height) return {*p.height * ratio, *p.height};
        return {};
    }

    // The bounds act twice: on the offer to the child and on the frame's own size. With a minimum
    // of 100 and a maximum of 200, an offer of 300 reaches the child as 200; if the child takes
    // 50, the frame is still 200 wide.
    NSSize frameSize(RenderNode& n, Proposal p, const NSRect* into) {
        const FlexibleFrame& f = n.flex_;
        // The ideal size steps in only where the parent proposed nothing.
        std::optional<double> pw = p.width ? p.width : f.idealWidth;
        std::optional<double> ph = p.height ? p.height : f.idealHeight;
        Proposal inner{clampProposal(pw, f.minWidth, f.maxWidth),
                       clampProposal(ph, f.minHeight, f.maxHeight)};
        RenderNode& child = *n.children_.at(0);
        NSSize c = size(child, inner);
        NSSize result{clampFrame(pw, c.width, f.minWidth, f.maxWidth),
                      clampFrame(ph, c.height, f.minHeight, f.maxHeight)};
        if (into) place(child, aligned(*into, c, n.alignment_));
        return result;
    }

    // Gives the content its rectangle within the modifier's own. The cases repeat the proposals of
    // modifierSize with the final size filled in; if the two disagree, content is placed at a size
    // it was not measured for.
    void placeModifier(RenderNode& n, const ViewNode& v, NSRect r) {
        RenderNode& child = *n.children_.at(0);
        switch (v.modifier) {
            case ModifierKind::padding: {
                const auto& e = n.insets_;
                place(child, {{r.origin.x + e.leading, r.origin.y + e.top},
                              {std::max(0.0, r.size.width - e.leading - e.trailing),
                               std::max(0.0, r.size.height - e.top - e.bottom)}});
                break;
            }
            case ModifierKind::frame:
            case ModifierKind::flexFrame: {
                const FlexibleFrame& f = n.flex_;
                Proposal inner{clampProposal(r.size.width, f.minWidth, f.maxWidth),
                               clampProposal(r.size.height, f.minHeight, f.maxHeight)};
                NSSize c = size(child, inner);
                // A child of 32 centred in a frame of 100 starts 34 in from its left edge.
                place(child, aligned(r, c, n.alignment_));
                break;
            }
            case ModifierKind::fixedSize: {
                NSSize c = size(child, {v.flagA ? std::nullopt : std::optional(r.size.width),
                                        v.flagB ? std::nullopt : std::optional(r.size.height)});
                // The content keeps its ideal size here even when the rectangle is smaller, and
                // then sticks out.
                place(child, aligned(r, c, {}));
                break;
            }
            case ModifierKind::background: {
                // The content is placed first and fills the rectangle. The layer behind is then
                // offered that same size.
                place(child, r);
                RenderNode& back = *n.children_.at(1);
                NSSize b = size(back, {r.size.width, r.size.height});
                place(back, aligned(r, b, n.alignment_));
                break;
            }
            default: {
                // The content may answer smaller than its rectangle, so it is measured again and
                // aligned, not stretched.
                NSSize c = size(child, {r.size.width, r.size.height});
                place(child, aligned(r, c, {}));
                break;
            }
        }
    }

    NSHostingView& host_;
    // Used during building: the innermost button style is last, and null stands for the default.
    std::vector<std::shared_ptr<const ButtonStyle>> styles_;

    friend class NSHostingView;
};

// ---------------------------------------------------------------------------
// RenderNode

std::string RenderNode::describe() const {
    // Writes the node as one line: its kind, the details that matter for that kind, and its frame.
    // Values at their default, such as a scale of 1 or a single line, are left out to keep dumps
    // short.
    std::string line = kind_;
    const ViewNode& v = *node_;
    auto quote = [](const std::string& s) { return "\"" + s + "\""; };
    switch (v.kind) {
        case NodeKind::text: {
            line += "(" + quote(text_) + ", font: " + font_.description();
            if (foreground_) line += ", color: " + foreground_->description();
            if (textScale_ != 1) line += ", scale: " + num(textScale_);
            if (lines_ != 1) line += ", lines: " + std::to_string(lines_);
            line += ")";
            break;
        }
        case NodeKind::image:
            line += "(" + quote(text_) +
                    (accessibilityLabel_ ? ", label: " + quote(*accessibilityLabel_) : "") + ")";
            break;
        case NodeKind::button:
            line += "(" + quote(text_) + ", style: " + buttonStyle_ +
                    (disabled_ ? ", disabled" : "") + ")";
            break;
        case NodeKind::toggle:
            line += "(" + quote(text_) + ", " + (isOn() ? "on" : "off") +
                    ", style: " + toggleStyle_ + (disabled_ ? ", disabled" : "") + ")";
            break;
        case NodeKind::picker: {
            line += "(" + quote(text_) + ", selection: ";
            // A binding may hold a value that no option has; the line then says "none".
            auto title = selectedTitle();
            line += title ? quote(*title) : "none";
            line += ", options: [";
            for (std::size_t i = 0; i < options_.size(); ++i)
                line += (i ? ", " : "") + std::to_string(options_[i].tag) + " " +
                        quote(options_[i].title);
            line += "]" + std::string(disabled_ ? ", disabled" : "") + ")";
            break;
        }
        case NodeKind::vstack:
            line += "(alignment: " + std::string(alignmentName(alignment_.horizontal)) +
                    ", spacing: " + num(number_) + ")";
            break;
        case NodeKind::hstack:
            line += "(alignment: " + std::string(alignmentName(alignment_.vertical)) +
                    ", spacing: " + num(number_) + ")";
            break;
        case NodeKind::color:
            line += "(" + color_->description() + ")";
            break;
        case NodeKind::representable:
            if (auto value = nativeView_ ? nativeView_->accessibilityValue() : std::nullopt)
                line += "(" + *value + ")";
            break;
        case NodeKind::shape:
            if (number_ != 0) line += "(cornerRadius: " + num(number_) + ")";
            break;
        case NodeKind::gradient: {
            line += "(";
            for (std::size_t i = 0; i < gradient_.colors.size(); ++i)
                line += (i ? ", " : "") + gradient_.colors[i].description();
            line += ")";
            break;
        }
        case NodeKind::modifier:
            switch (v.modifier) {
                case ModifierKind::padding:
                    line += "(top: " + num(insets_.top) + ", leading: " + num(insets_.leading) +
                            ", bottom: " + num(insets_.bottom) +
                            ", trailing: " + num(insets_.trailing) + ")";
                    break;
                case ModifierKind::frame:
                case ModifierKind::flexFrame: {
                    std::string parts;
                    auto add = [&](const char* name, const std::optional<double>& value) {
                        if (!value) return;
                        // Infinity is spelled out, where num would print "inf".
                        parts += (parts.empty() ? "" : ", ") + std::string(name) + ": " +
                                 (std::isinf(*value) ? std::string("infinity") : num(*value));
                    };
                    if (v.modifier == ModifierKind::frame) {
                        // Minimum and maximum are equal in a fixed frame, so the minimum alone
                        // gives its width.
                        add("width", flex_.minWidth);
                        add("height", flex_.minHeight);
                    } else {
                        add("minWidth", flex_.minWidth);
                        add("idealWidth", flex_.idealWidth);
                        add("maxWidth", flex_.maxWidth);
                        add("minHeight", flex_.minHeight);
                        add("idealHeight", flex_.idealHeight);
                        add("maxHeight", flex_.maxHeight);
                    }
                    line += "(" + parts + ")";
                    break;
                }
                case ModifierKind::font:
                    line += "(" + font_.description() + ")";
                    break;
                case ModifierKind::foregroundColor:
                case ModifierKind::border:
                case ModifierKind::shadow:
                    line +=
                        "(" + color_->description() +
                        (v.modifier == ModifierKind::foregroundColor ? "" : ", " + num(number_)) +
                        ")";
                    break;
                case ModifierKind::opacity: {
                    line += "(" + num(number_);
                    // The shown value is added only while a fade is under way. Such a line depends
                    // on the clock, so two dumps of an unchanged tree can differ.
                    double shown = presentedOpacity();
                    if (shown != number_) line += ", now " + num(shown);
                    line += ")";
                    break;
                }
                case ModifierKind::animation:
                    line += "(" +
                            (animation_ ? num(animation_->duration) + " s" : std::string("none")) +
                            ", value: " + text_ + ")";
                    break;
                case ModifierKind::cornerRadius:
                case ModifierKind::clipShape:
                case ModifierKind::tracking:
                case ModifierKind::minimumScaleFactor:
                case ModifierKind::tag:
                case ModifierKind::aspectRatio:
                    line += "(" + num(number_) + ")";
                    break;
                case ModifierKind::lineLimit:
                    line += "(" + (lineLimit_ ? std::to_string(*lineLimit_) : "none") + ")";
                    break;
                case ModifierKind::accessibilityLabel:
                    line += "(" + quote(*accessibilityLabel_) + ")";
                    break;
                case ModifierKind::accessibilityHint:
                    line += "(" + quote(*accessibilityHint_) + ")";
                    break;
                case ModifierKind::accessibilityHidden:
                    line += std::string("(") + (accessibilityHidden_ ? "true" : "false") + ")";
                    break;
                case ModifierKind::disabled:
                    line += std::string("(") + (number_ != 0 ? "true" : "false") + ")";
                    break;
                case ModifierKind::buttonStyle:
                case ModifierKind::toggleStyle:
                case ModifierKind::pickerStyle:
                case ModifierKind::help:
                    line += "(" + text_ + ")";
                    break;
                default:
                    break;
            }
            break;
        default:
            break;
    }
    return line + " " + rect(frame_);
}

// Hiding covers the whole subtree; a node inside cannot undo what an ancestor hides.
bool RenderNode::isAccessibilityHidden() const {
    for (const RenderNode* n = this; n; n = n->parent_)
        if (n->accessibilityHidden_) return true;
    return false;
}

// Reads the binding at the moment of the call, so it can be newer than the rest of the node. A
// node without a binding is off.
bool RenderNode::isOn() const {
    return node_->isOn && node_->isOn->get();
}

// Answers nothing when the bound value matches no option, so the caller does not take it for a
// valid choice.
std::optional<std::int64_t> RenderNode::selectedTag() const {
    if (!node_->selection) return std::nullopt;
    auto current = node_->selection->get();
    for (const auto& option : options_)
        if (option.tag == current) return current;
    return std::nullopt;
}

std::optional<std::string> RenderNode::selectedTitle() const {
    auto tag = selectedTag();
    if (!tag) return std::nullopt;
    for (const auto& option : options_)
        if (option.tag == *tag) return option.title;
    return std::nullopt;
}

// Nodes of other kinds count as fully opaque, which makes them neutral in a product.
double RenderNode::presentedOpacity() const {
    if (kind_ != "opacity" || !host_) return 1;
    return host_->presentedOpacity(path_);
}

// Opacities multiply on the way up: 0.5 inside 0.5 shows as 0.25. Fades in progress count with
// their present value.
double RenderNode::effectiveOpacity() const {
    double value = 1;
    for (const RenderNode* n = this; n; n = n->parent_)
        if (n->kind_ == "opacity") value *= n->presentedOpacity();
    return value;
}

// Tests the node itself first and then its children in order, so an outer match wins over one
// inside it.
RenderNode* RenderNode::find(const std::function<bool(const RenderNode&)>& predicate) {
    if (predicate(*this)) return this;
    for (auto& child : children_)
        if (auto* found = child->find(predicate)) return found;
    return nullptr;
}

// Starts at the parent; the node itself is not considered.
RenderNode* RenderNode::ancestor(const std::string& kind) const {
    for (auto* p = parent_; p; p = p->parent_)
        if (p->kind_ == kind) return p;
    return nullptr;
}

// ---------------------------------------------------------------------------
// NSHostingView

Class NSHostingView::runtimeClass() {
    // Passing the parent class links the two at run time; calling its runtimeClass also registers
    // it first.
    static Class cls =
        ClassBuilder<NSHostingView>("NSHostingView", NSView::runtimeClass()).registerClass();
    return cls;
}

// Building nothing here puts the first layout off until someone asks for the tree or an update
// runs.
NSHostingView::NSHostingView(View rootView, NSRect frame)
    : NSView(frame, runtimeClass()), rootView_(std::move(rootView)) {
    hosts().push_back(this);
}

// Without this, the next state change would call into a destroyed host.
NSHostingView::~NSHostingView() {
    auto& list = hosts();
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
}

// Takes effect at once and not through the queue, so the caller can read the new tree right away.
void NSHostingView::setRootView(View rootView) {
    rootView_ = std::move(rootView);
    update();
}

void NSHostingView::layout() {
    update();
}

// The value is worked out from the clock on demand; no timer moves it. A path that was not built
// yet counts as opaque.
double NSHostingView::presentedOpacity(const std::string& path) const {
    auto it = opacities_.find(path);
    if (it == opacities_.end()) return 1;
    const auto& s = it->second;
    // Besides meaning "no fade", this keeps a duration of 0 out of the division below.
    if (!s.animation || s.animation->duration <= 0) return s.target;
    double fraction = (now() - s.start) / s.animation->duration;
    // Past the end, the exact target is returned, free of any rounding in the curve.
    if (fraction >= 1) return s.target;
    return s.from + (s.target - s.from) * s.animation->progress(fraction);
}

// Rebuilds and lays out the tree, then tidies up what the host keeps. The order is fixed by the
// place pass, which can still build nodes: native views can be dropped and objects subscribed to
// only after it.
void NSHostingView::update() {
    // A nested call, for example from a view that triggers layout while it is being placed,
    // returns at once and leaves the running update to finish.
    if (updating_) return;
    updating_ = true;
    // Cleared before building, so a change announced during the build marks the host again and is
    // not lost.
    needsUpdate_ = false;
    ++updateCount_;
    observed_.clear();
    usedNativeViews_.clear();
    RenderBuilder builder(*this);
    auto root = builder.build(rootView_, nullptr, "0");
    NSSize bounds = frame().size;
    NSSize s = builder.size(*root, {bounds.width, bounds.height});
    // A root that answers smaller or larger than the host is aligned in its bounds, not stretched
    // or cut.
    builder.place(*root, aligned({{0, 0}, bounds}, s, {}));
    // The old tree goes away here, and node pointers taken from it become invalid.
    root_ = std::move(root);
    // Native views whose path did not come up in this build are taken off the host and released.
    // erase returns the next position, which keeps the loop going after a removal.
    for (auto it = nativeViews_.begin(); it != nativeViews_.end();) {
        if (usedNativeViews_.count(it->first)) {
            ++it;
        } else {
            if (it->second) it->second->removeFromSuperview();
            it = nativeViews_.erase(it);
        }
    }
    // The observed objects may differ from build to build, so the subscriptions are made afresh
    // each time.
    subscriptions_.clear();
    // The subscriptions belong to the host, so a strong pointer in their callbacks would keep the
    // host alive through itself.
    std::weak_ptr<NSObject> weak = weak_from_this();
    std::vector<const ObservableObject*> seen;
    for (const auto& object : observed_) {
        // An object seen by several views gets one subscription.
        if (std::find(seen.begin(), seen.end(), object.get()) != seen.end()) continue;
        seen.push_back(object.get());
        subscriptions_.push_back(object->objectWillChange()->sink([weak] {
            if (auto self = std::static_pointer_cast<NSHostingView>(weak.lock()))
                self->setNeedsUpdate();
        }));
    }
    updating_ = false;
}

// A missing tree counts as stale, which is how the first read lays out a new host.
void NSHostingView::updateIfNeeded() {
    if (needsUpdate_ || !root_) update();
}

// Marks the tree as stale and queues a single rebuild. Ten changes in a row give one update,
// because the later ones find it already scheduled.
void NSHostingView::setNeedsUpdate() {
    needsUpdate_ = true;
    if (scheduled_) return;
    std::weak_ptr<NSObject> weak = weak_from_this();
    // A host that no shared pointer owns cannot be captured for later. It stays marked, and the
    // next read updates it.
    if (weak.expired()) return;
    scheduled_ = true;
    DispatchQueue::main()->async([weak] {
        if (auto self = std::static_pointer_cast<NSHostingView>(weak.lock())) {
            // Reset first, so a change made during the update can queue another round. If a direct
            // update ran in the meantime, there is nothing left to do here.
            self->scheduled_ = false;
            self->updateIfNeeded();
        }
    });
}

// Measures with an offer of 0 both ways. Measuring needs a current tree and writes to its nodes,
// hence the cast in a const method.
NSSize NSHostingView::minimumContentSize() const {
    auto* self = const_cast<NSHostingView*>(this);
    self->updateIfNeeded();
    RenderBuilder builder(*self);
    return builder.size(*self->root_, {0.0, 0.0});
}

NSSize NSHostingView::maximumContentSize() const {
    auto* self = const_cast<NSHostingView*>(this);
    self->updateIfNeeded();
    RenderBuilder builder(*self);
    NSSize s = builder.size(*self->root_, {infinity, infinity});
    // Content that can grow without limit answers infinity; callers get a large finite number they
    // can calculate with.
    return {std::min(s.width, 1e9), std::min(s.height, 1e9)};
}

NSSize NSHostingView::fittingSize() const {
    auto* self = const_cast<NSHostingView*>(this);
    self->updateIfNeeded();
    RenderBuilder builder(*self);
    // The empty proposal asks for the ideal size, whatever the host's present frame is.
    return builder.size(*self->root_, {});
}

// The pointer is null if this is called during the host's first update, before a tree exists, so
// the callers here test it.
RenderNode* NSHostingView::root() {
    updateIfNeeded();
    return root_.get();
}

// One line per node, two spaces of indent per level, parents before children.
std::string NSHostingView::dump() {
    std::string out;
    std::function<void(const RenderNode&, int)> walk = [&](const RenderNode& n, int depth) {
        out += std::string(static_cast<std::size_t>(depth) * 2, ' ') + n.describe() + "\n";
        for (const auto& child : n.children()) walk(*child, depth + 1);
    };
    if (auto* r = root()) walk(*r, 0);
    return out;
}

RenderNode* NSHostingView::find(const std::string& label) {
    auto* r = root();
    if (!r) return nullptr;
    // An accessibility label counts on any node, a text only on the four kinds listed. Walking
    // from the outside in, a button named "Save" is found before the text inside it.
    return r->find([&](const RenderNode& n) {
        if (n.accessibilityLabel() && *n.accessibilityLabel() == label) return true;
        const auto& k = n.kind();
        return (k == "Text" || k == "Button" || k == "Toggle" || k == "Picker") &&
               n.text() == label;
    });
}

// Collects matches in the same parent-first order as find. The pointers hold until the next
// update.
std::vector<RenderNode*> NSHostingView::findAll(
    const std::function<bool(const RenderNode&)>& predicate) {
    std::vector<RenderNode*> found;
    std::function<void(RenderNode&)> walk = [&](RenderNode& n) {
        if (predicate(n)) found.push_back(&n);
        for (auto& child : n.children()) walk(*child);
    };
    if (auto* r = root()) walk(*r);
    return found;
}

namespace {

// A control's own text comes first. Failing that, the first node with this accessibility label is
// taken, and the control is searched at or below it, because the label sits on a modifier around
// the control.
RenderNode* control(NSHostingView& host, const std::string& kind, const std::string& label) {
    auto* r = host.root();
    if (!r) return nullptr;
    auto* found =
        r->find([&](const RenderNode& n) { return n.kind() == kind && n.text() == label; });
    if (found) return found;
    auto* labelled = r->find([&](const RenderNode& n) {
        return n.accessibilityLabel() && *n.accessibilityLabel() == label;
    });
    if (!labelled) return nullptr;
    return labelled->find([&](const RenderNode& n) { return n.kind() == kind; });
}

// Every control of the kind under the label, in reading order.
std::vector<RenderNode*> controls(NSHostingView& host, const std::string& kind,
                                  const std::string& label) {
    auto found =
        host.findAll([&](const RenderNode& n) { return n.kind() == kind && n.text() == label; });
    // Matches by text and by accessibility label are not mixed, so the numbering of occurrences
    // refers to one kind of match.
    if (!found.empty()) return found;
    for (auto* labelled : host.findAll([&](const RenderNode& n) {
             return n.accessibilityLabel() && *n.accessibilityLabel() == label;
         }))
        if (auto* c = labelled->find([&](const RenderNode& n) { return n.kind() == kind; }))
            found.push_back(c);
    return found;
}

}  // namespace

// Occurrences count from 1 in reading order. The result says whether an enabled button was found;
// one without an action still counts as clicked.
bool NSHostingView::click(const std::string& label, std::size_t occurrence) {
    auto buttons = controls(*this, "Button", label);
    if (occurrence == 0 || occurrence > buttons.size()) return false;
    auto* button = buttons[occurrence - 1];
    if (button->isDisabled()) return false;
    // Copied out of the node, because the action may cause an update that frees the node and the
    // view behind it.
    auto action = button->node_->action;
    if (action) action();
    // Run at once, so a test sees the outcome without waiting for the main queue. The button
    // pointer is no longer valid afterwards.
    update();
    return true;
}

bool NSHostingView::toggle(const std::string& label) {
    auto* node = control(*this, "Toggle", label);
    if (!node || node->isDisabled()) return false;
    // The copy of the binding outlives the node, should setting it replace the tree.
    auto binding = *node->node_->isOn;
    binding.set(!binding.get());
    update();
    return true;
}

// Picks by the title that is shown and stores that option's tag. Of two options with the same
// title the first is taken, and an unknown title changes nothing.
bool NSHostingView::pick(const std::string& pickerLabel, const std::string& optionTitle) {
    auto* node = control(*this, "Picker", pickerLabel);
    if (!node || node->isDisabled()) return false;
    for (const auto& option : node->options()) {
        if (option.title != optionTitle) continue;
        auto binding = *node->node_->selection;
        binding.set(option.tag);
        update();
        // Leaves the loop at once: the update has freed the node and the options being walked.
        return true;
    }
    return false;
}

namespace sim {

// Searches the window's views depth first and takes the first hosting view, so with several in one
// window the others are out of reach here. A window without a content view gives null.
std::shared_ptr<NSHostingView> Views::host(const NSWindow& window) {
    std::function<std::shared_ptr<NSHostingView>(const std::shared_ptr<NSView>&)> search =
        [&](const std::shared_ptr<NSView>& view) -> std::shared_ptr<NSHostingView> {
        if (!view) return nullptr;
        if (auto host = std::dynamic_pointer_cast<NSHostingView>(view)) return host;
        for (const auto& sub : view->subviews())
            if (auto host = search(sub)) return host;
        return nullptr;
    };
    return search(window.contentView());
}

std::string Views::dump(const NSWindow& window) {
    auto h = host(window);
    return h ? h->dump() : std::string();
}

bool Views::click(const NSWindow& window, const std::string& label, std::size_t occurrence) {
    // Holding the shared pointer keeps the host alive even if the action takes it out of the
    // window.
    auto h = host(window);
    return h && h->click(label, occurrence);
}

bool Views::toggle(const NSWindow& window, const std::string& label) {
    auto h = host(window);
    return h && h->toggle(label);
}

bool Views::pick(const NSWindow& window, const std::string& pickerLabel,
                 const std::string& optionTitle) {
    auto h = host(window);
    return h && h->pick(pickerLabel, optionTitle);
}

// Only the table changes. Hosts already laid out keep their sizes until their next update.
void ViewImages::setSize(const std::string& name, NSSize size) {
    imageSizes()[name] = size;
}

NSSize ViewImages::size(const std::string& name) {
    auto it = imageSizes().find(name);
    // Images without a registered size count as 32 by 32, so a layout does not depend on real
    // image data.
    return it == imageSizes().end() ? NSSize{32, 32} : it->second;
}

void ViewImages::reset() {
    imageSizes().clear();
}

}  // namespace sim
