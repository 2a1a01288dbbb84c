#include <gtest/gtest.h>

#include "platform/swiftui/NSHostingView.h"
#include "platform/swiftui/NSHostingViewTesting.h"

namespace {

// The frame starts at the origin, so a root smaller than the host shows by its own origin how it
// was placed. Tests keep the returned host for as long as they use the raw node pointers found in
// it.
std::shared_ptr<NSHostingView> host(const View& view, NSSize size) {
    auto h = std::make_shared<NSHostingView>(view);
    h->setFrame({{0, 0}, size});
    return h;
}

RenderNode* kind(NSHostingView& h, const std::string& k) {
    return h.root()->find([&](const RenderNode& n) { return n.kind() == k; });
}

}  // namespace

TEST(ViewLayout, TextFollowsTheDocumentedMetricAndWrapsOrShrinks) {
    struct Case {
        View view;
        double offered;
        NSSize size;
        int lines;
        double scale;
    };
    // "Hello" without a font gives 39 by 15.6, so the default size is 13. Tracking adds 1 per
    // character: 30 + 5 = 35. Ten digits at 10 points need 60; an offer of 25 holds four a line,
    // hence three lines, and the reported width is the 25 offered, not the 24 used. On one line,
    // 45 / 60 scales to 0.75 and the height to 9, while 20 / 60 would fall below the minimum, so
    // the scale stops at 0.5. The accented pair is four bytes in UTF-8 but measures as two
    // characters.
    const Case cases[] = {
        {Text(std::string("Hello")), 500, {5 * 13 * 0.6, 13 * 1.2}, 1, 1},
        {Text(std::string("Hello")).font(Font::system(11)), 500, {33, 13.2}, 1, 1},
        {Text(std::string("Hello")).font(Font::system(10)).tracking(1), 500, {35, 12}, 1, 1},
        {Text(std::string("0123456789")).font(Font::system(10)), 25, {25, 36}, 3, 1},
        {Text(std::string("0123456789")).font(Font::system(10)).lineLimit(2), 25, {25, 24}, 2, 1},
        {Text(std::string("0123456789"))
             .font(Font::system(10))
             .lineLimit(1)
             .minimumScaleFactor(0.5),
         45,
         {45, 9},
         1,
         0.75},
        {Text(std::string("0123456789"))
             .font(Font::system(10))
             .lineLimit(1)
             .minimumScaleFactor(0.5),
         20,
         {20, 6},
         1,
         0.5},
        {Text(std::string("éè")).font(Font::system(10)), 500, {12, 12}, 1, 1},
    };
    for (const auto& c : cases) {
        // Only the height is fixed to the ideal, so the text still wraps at the offered width but
        // may take as many lines as its limit allows.
        auto h = host(
            c.view.fixedSize(false, true).frame(c.offered, std::nullopt, Alignment::topLeading()),
            {c.offered, 300});
        auto* text = kind(*h, "Text");
        SCOPED_TRACE(text->describe());
        // The expected sizes come from products such as 5 * 13 * 0.6, which binary floating point
        // does not hold exactly, hence the tolerance.
        EXPECT_NEAR(text->frame().size.width, c.size.width, 1e-9);
        EXPECT_NEAR(text->frame().size.height, c.size.height, 1e-9);
        EXPECT_EQ(text->lineCount(), c.lines);
        EXPECT_DOUBLE_EQ(text->textScale(), c.scale);
    }
}

TEST(ViewLayout, StacksSumTheirChildrenWithTheDefaultSpacing) {
    // Two 10-point texts of 2 and 4 characters: 12 and 24 wide, 12 high.
    auto pair = [](auto stack) { return stack; };
    // The font is set on the stack and reaches both texts, and the missing spacing selects the
    // default of 8.
    auto v = host(pair(VStack(HorizontalAlignment::leading, std::nullopt,
                              {Text(std::string("ab")), Text(std::string("abcd"))}))
                      .font(Font::system(10)),
                  {100, 100});
    auto* stack = kind(*v, "VStack");
    // The width is that of the wider child, 24, and the height is both lines plus one gap, 32.
    EXPECT_EQ(stack->frame().size, (NSSize{24, 12 + 8 + 12}));
    EXPECT_EQ(stack->children()[0]->frame().origin.x, stack->frame().origin.x);  // leading

    auto h =
        host(HStack(VerticalAlignment::top, 4,
                    {Text(std::string("ab")), Text(std::string("abcd")).font(Font::system(20))})
                 .font(Font::system(10)),
             {200, 100});
    auto* row = kind(*h, "HStack");
    // The font set on the second text wins over the one on the stack: 4 characters at 20 points
    // are 48 wide and 24 high.
    EXPECT_EQ(row->frame().size, (NSSize{12 + 4 + 48, 24}));
    EXPECT_EQ(row->children()[0]->frame().origin.y, row->frame().origin.y);  // top
    EXPECT_EQ(row->children()[1]->frame().origin.x, row->frame().origin.x + 16);

    // A spacer takes what is left; an empty view takes nothing, not even spacing.
    auto spread =
        host(HStack({Text(std::string("ab")), EmptyView(), Spacer(), Text(std::string("cd"))})
                 .font(Font::system(10)),
             {200, 50});
    auto* spacer = kind(*spread, "Spacer");
    // Two gaps of 8 make the 16: one on each side of the spacer. Had the empty view counted as a
    // child there would be a third gap, and the spacer would get less than 160.
    EXPECT_EQ(spacer->frame().size.width, 200 - 12 - 12 - 16);
    EXPECT_EQ(kind(*spread, "HStack")->frame().size.width, 200);
    auto divided = host(VStack({Text(std::string("ab")), Divider()}), {120, 50});
    EXPECT_EQ(kind(*divided, "Divider")->frame().size, (NSSize{120, 1}));
}

TEST(ViewLayout, PaddingAndFramesShapeTheSize) {
    auto text = Text(std::string("abcd")).font(Font::system(10));  // 24 × 12
    struct Case {
        View view;
        NSSize size;
    };
    // Default padding is 16 on each side, and the insets run top, leading, bottom, trailing, so
    // {1, 2, 3, 4} adds 6 to the width and 4 to the height. Negative padding shrinks: 12 - 8 = 4.
    // A minimum alone lifts the text's 24 to 120, whereas a maximum makes the frame take the 300
    // offered up to that bound. With both, 300 lies within 108 to 432 and stays, while 200 is cut
    // to 192.
    const Case cases[] = {
        {text.padding(), {24 + 32, 12 + 32}},
        {text.padding(Edge::top, 2).padding(Edge::leading, 16), {40, 14}},
        {text.padding(EdgeInsets{1, 2, 3, 4}), {30, 16}},
        {text.padding(Edge::bottom, -8), {24, 4}},
        {text.frame(152, std::nullopt), {152, 12}},
        {text.frame(240, 32), {240, 32}},
        {text.frame(FlexibleFrame{.minWidth = 120}), {120, 12}},
        {text.frame(FlexibleFrame{.maxWidth = infinity}), {300, 12}},
        {text.frame(FlexibleFrame{.maxWidth = 100}), {100, 12}},
        {text.frame(
             FlexibleFrame{.minWidth = 108, .maxWidth = 432, .minHeight = 48, .maxHeight = 192}),
         {300, 192}},
        {Color::white(), {300, 200}},
    };
    for (const auto& c : cases) {
        auto h = host(c.view, {300, 200});
        SCOPED_TRACE(h->dump());
        EXPECT_EQ(h->root()->frame().size, c.size);
        // The host centres its content.
        EXPECT_EQ(h->root()->frame().origin,
                  (NSPoint{(300 - c.size.width) / 2, (200 - c.size.height) / 2}));
    }
    auto aligned = host(text.frame(152, 20, Alignment::trailing()), {152, 20});
    // Trailing alignment acts on the width only; the 12-high text is still centred in the height
    // of 20, at (20 - 12) / 2 = 4.
    EXPECT_EQ(kind(*aligned, "Text")->frame().origin, (NSPoint{152 - 24, 4}));
}

TEST(ViewLayout, HostingViewReportsItsContentsLimits) {
    auto h = host(View(Color::black())
                      .frame(FlexibleFrame{.minWidth = 108,
                                           .idealWidth = 360,
                                           .maxWidth = 432,
                                           .minHeight = 48,
                                           .idealHeight = 160,
                                           .maxHeight = 192}),
                  {144, 64});
    // The three sizes come from the content's minimum, maximum and ideal, not from the 144 by 64
    // the host has now.
    EXPECT_EQ(h->minimumContentSize(), (NSSize{108, 48}));
    EXPECT_EQ(h->maximumContentSize(), (NSSize{432, 192}));
    EXPECT_EQ(h->fittingSize(), (NSSize{360, 160}));
}

TEST(ViewLayout, ImagesAndGeometryReaders) {
    sim::ViewImages::setSize("wide", {64, 32});
    auto fixed = host(Image("wide", "Mic icon"), {300, 300});
    // An image that is not resizable keeps its own size however much room it is offered.
    EXPECT_EQ(fixed->root()->frame().size, (NSSize{64, 32}));
    EXPECT_EQ(fixed->find("Mic icon"), fixed->root());
    auto fitted = host(Image("wide").resizable().scaledToFit().frame(40, 40), {300, 300});
    // The smaller ratio decides: 40 / 64 = 0.625 against 40 / 32 = 1.25, so the height becomes 32
    // * 0.625 = 20.
    EXPECT_EQ(kind(*fitted, "Image")->frame().size, (NSSize{40, 20}));
    sim::ViewImages::reset();

    // The closure writes here by reference, so the variable is declared before the host. It is
    // checked before the tree is asked for, so the reader must have run by the time host()
    // returned.
    NSSize seen;
    auto reader = host(GeometryReader([&](const GeometryProxy& g) {
                           seen = g.size;
                           return View(Color::white()).frame(g.size.width / 2, 10);
                       }),
                       {200, 100});
    EXPECT_EQ(seen, (NSSize{200, 100}));
    // The reader places its smaller child at its top left corner, where the host would have
    // centred it.
    EXPECT_EQ(kind(*reader, "Color")->frame(), (NSRect{{0, 0}, {100, 10}}));
}
