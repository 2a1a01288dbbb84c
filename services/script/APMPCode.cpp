// The machine: runs statements, compiled once on their first run
// (APMPCompiler.cpp), as steps over registers.
// A step carries the evaluations its leaves count (literals, variable reads)
// and the nesting levels they check; when all of them fit before the next
// checkpoint and below the depth limit they are taken in one addition,
// otherwise one by one, so counts, stops and errors fall where evaluating
// the statement tree would put them.

#include "services/script/APMPCode.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <typeinfo>
#include <vector>

#include "services/script/APMPCollectionCommands.h"
#include "services/script/APMPEvaluation.h"
#include "services/script/APMPStep.h"

namespace {

using Ref = APMPValueRef;
using List = APMPValueList;
using apmp_detail::isStatement;
using apmp_detail::textOf;

using apmp_detail::DepthGuard;

std::atomic<bool> gShortcuts{true};

class Machine {
  public:
    Machine(const APMPCode& code, const APMPScopeRef& scope, APMPErrorSlot& error,
            APMPPropertyMap::Slot* const* bound, APMPNameCache* caches,
            APMPKeptScopes* kept = nullptr)
        : code_(code), scope_(scope), context_(scope->context()), error_(error),
          base_(context_.depth), shortcuts_(gShortcuts.load(std::memory_order_relaxed)),
          bound_(bound), epoch_(bound ? APMPScopeLayoutEpoch() : 0),
          shared_(bound ? scope->parentScope().get() : nullptr), caches_(caches),
          keptScope_(kept) {}

    bool run(APMPEvaluated* regs, std::uint32_t pc = 0) {
        const APMPStep* steps = code_.steps.data();
        while (true) {
            const APMPStep& step = steps[pc];
            if (step.loop && shortcuts_) {
                const APMPNumberLoop& loop = code_.loops[step.loop - 1];
                int ran = runOnNumbers(loop, regs, pc);
                if (ran < 0) return fail();
                if (ran > 0) {
                    loop.declines = 0;
                    continue;
                }
                if (loop.declines < kMostDeclines) ++loop.declines;
            }
            if ((step.fast & kFastRun) && shortcuts_) {
                if (step.misses >= kMostMisses) {
                    ++step.misses;
                } else if (runFast(regs, pc)) {
                    // A built-in method it called may have failed.
                    if (error_) [[unlikely]] return fail();
                    // A body's run of steps mostly ends where it returns.
                    if (steps[pc].kind == APMPStep::End) {
                        context_.depth = base_;
                        return true;
                    }
                    continue;
                }
            }
            if (step.eventsEnd != step.eventsBegin && !enter(step)) return fail();
            APMPEvaluated& reg = regs[step.reg];
            switch (step.kind) {
                case APMPStep::Load:
                    read(step.operands[0], regs, reg);
                    break;
                case APMPStep::Compute: {
                    int truth;
                    if (!computeStep(step, regs, truth)) return fail();
                    if (truth >= 0) {
                        pc = (truth != 0) != step.flag ? step.target : pc + 1;
                        continue;
                    }
                    break;
                }
                case APMPStep::Jump:
                    pc = step.target;
                    continue;
                case APMPStep::Not: {
                    if (step.operandCount) readLeaf(step.operands[0], reg);
                    bool truth = truthOf(reg);
                    if (error_) return fail();
                    reg.value = APMPBool(!truth);
                    break;
                }
                case APMPStep::Control:
                    reg.value = step.flag ? APMPControlValue::breakValue()
                                          : APMPControlValue::continueValue();
                    if (step.landing) {
                        pc = step.landing;
                        continue;
                    }
                    break;
                case APMPStep::MakeReturn:
                    reg.value = APMPControlValue::returnValueWithData(reg.takeBoxed());
                    break;
                case APMPStep::Undefined:
                    reg.value = APMPUndefined();
                    if (step.landing) {
                        pc = step.landing;
                        continue;
                    }
                    break;
                case APMPStep::RunArray:
                    if (reg.value && reg.value->kind() == APMPKind::Array) {
                        context_.depth = base_ + step.level;
                        List statements =
                            static_cast<const APMPArrayValue&>(*reg.value).allElements();
                        reg.value = APMPEvaluator::executeStatements(statements, scope_, error_);
                        if (error_) return fail();
                    } else if (step.flag) {
                        APMPSetError(error_, kAPMPErrorArgumentKind);
                        return fail();
                    }
                    break;
                case APMPStep::Fail:
                    APMPSetError(error_, static_cast<int>(step.base));
                    return fail();
                case APMPStep::TakeList: {
                    std::optional<List>& kept = keptList(step.reg);
                    if (reg.value && reg.value->kind() == APMPKind::Array) {
                        if (step.flag) break;
                        kept = static_cast<const APMPArrayValue&>(*reg.value).allElements();
                    } else {
                        kept.reset();
                        if (step.base) {
                            APMPSetError(error_, static_cast<int>(step.base));
                            return fail();
                        }
                    }
                    reg.value.reset();
                    break;
                }
                case APMPStep::RunList:
                    context_.depth = base_ + step.level;
                    reg.value = APMPEvaluator::executeStatements(*keptList(step.base), scope_,
                                                                 error_);
                    if (error_) return fail();
                    break;
                case APMPStep::ToText:
                    if (!toText(reg)) return fail();
                    break;
                case APMPStep::Names:
                    keptList(step.reg) =
                        static_cast<const APMPArrayValue&>(*reg.value).allElements();
                    reg.value.reset();
                    for (Ref& name : *keptList(step.reg)) {
                        APMPEvaluated text;
                        text.value = std::move(name);
                        if (!toText(text)) return fail();
                        name = std::move(text.value);
                    }
                    break;
                case APMPStep::MakeList: {
                    auto made = APMPArrayValue::make(step.statement->arguments, error_);
                    if (!made) return fail();
                    reg.value = std::move(made);
                    break;
                }
                case APMPStep::Define:
                    context_.depth = base_ + step.level + 1;
                    reg.value = apmp_detail::defineFunction(
                        *step.statement, regs[step.base].takeBoxed(),
                        regs[step.base + 1].takeBoxed(), step.flag, scope_, error_);
                    if (error_) return fail();
                    break;
                case APMPStep::Switch: {
                    context_.depth = base_ + step.level + 1;
                    const List& arguments = step.statement->arguments;
                    auto listed = [&](std::uint32_t i) -> const List* {
                        if (step.operandCount & i)
                            return &static_cast<const APMPStatementValue&>(*arguments[i]).arguments;
                        std::optional<List>& kept = keptList(step.base + i);
                        return kept ? &*kept : nullptr;
                    };
                    reg.value = apmp_detail::runSwitch(regs[step.base].takeBoxed(), listed(1),
                                                       listed(2), scope_, error_);
                    if (error_) return fail();
                    break;
                }
                case APMPStep::Find:
                    if (!find(step, regs, reg)) return fail();
                    if (!regs[step.base].value) {
                        pc = step.target;
                        continue;
                    }
                    break;
                case APMPStep::Call:
                    if (!regs[step.base].value) break;
                    if (!call(step, regs, reg)) return fail();
                    break;
                case APMPStep::Method: {
                    APMPEvaluated* operands = regs + step.base;
                    std::optional<List> storage;
                    const List* arguments = nullptr;
                    if (step.flag) {
                        arguments = &static_cast<const APMPStatementValue&>(
                                         *step.statement->arguments[2])
                                         .arguments;
                    } else if (operands[2].value &&
                               operands[2].value->kind() == APMPKind::Array) {
                        arguments = &storage.emplace(
                            static_cast<const APMPArrayValue&>(*operands[2].value).allElements());
                    }
                    context_.depth = base_ + step.level + 1;
                    reg.value = apmp_detail::applyMethod(operands[0].takeBoxed(),
                                                         operands[1].takeBoxed(), arguments,
                                                         scope_, error_);
                    operands[2].value.reset();
                    if (error_) return fail();
                    break;
                }
                case APMPStep::Handler: {
                    context_.depth = base_ + step.level + 1;
                    const List& arguments = step.statement->arguments;
                    List& values = context_.argumentBuffer();
                    APMPEvaluated* computed = regs + step.base;
                    for (const Ref& argument : arguments)
                        values.push_back(argument->kind() == APMPKind::Statement
                                             ? (computed++)->takeBoxed()
                                             : argument);
                    const auto* slot =
                        static_cast<const APMPCommandSlot*>(step.statement->command);
                    reg.value = slot->handler(values, scope_, error_);
                    values.clear();
                    if (error_) return fail();
                    break;
                }
                case APMPStep::MakeArray: {
                    auto array = APMPArrayValue::makeLiteral(step.statement->arguments,
                                                             regs + step.base, error_);
                    if (!array) return fail();
                    reg.value = std::move(array);
                    break;
                }
                case APMPStep::MakeMap:
                    reg.value = apmp_detail::mapLiteral(step.statement->arguments,
                                                        regs + step.base, error_);
                    if (error_) return fail();
                    break;
                case APMPStep::Declare: {
                    // The steps of a declaration's other names too, which
                    // only make undefined what is no control value.
                    const bool boundHolds = bound_ && APMPScopeLayoutEpoch() == epoch_;
                    for (std::uint32_t i = step.readsBegin; i < step.base; ++i)
                        declare(code_.arguments[i], boundHolds ? bound_ : nullptr);
                    reg.value = APMPUndefined();
                    pc += declarationSteps(step.base - step.readsBegin) - 1;
                    break;
                }
                case APMPStep::Unwrap:
                    if (reg.value && reg.value->kind() == APMPKind::Control) {
                        const auto& control = static_cast<const APMPControlValue&>(*reg.value);
                        if (control.type == APMPControlType::Return) reg.value = control.data;
                    }
                    break;
                case APMPStep::Return:
                    pc = step.target;
                    continue;
                case APMPStep::Nop:
                    break;
                case APMPStep::End:
                    context_.depth = base_;
                    return true;
                case APMPStep::EnterScope: {
                    if (!runInScope(step, regs, pc)) return fail();
                    continue;
                }
                case APMPStep::Renew:
                    renew(step);
                    break;
                case APMPStep::LeaveScope:
                    left_ = pc;
                    context_.depth = base_;
                    return true;
                case APMPStep::ForEach:
                    if (!runEach(step, regs)) return fail();
                    pc = step.target + 1;
                    continue;
                case APMPStep::MethodLookup:
                    if (step.operands[0].kind == APMPOperand::Variable)
                        readLeaf(step.operands[0], regs[step.base]);
                    if (!lookUpMethod(step, regs)) {
                        pc = step.target;
                        continue;
                    }
                    break;
                case APMPStep::MethodHandler:
                    if (!callMethod(step, regs, reg)) return fail();
                    break;
                case APMPStep::NoControl:
                    if (reg.value && reg.value->kind() == APMPKind::Control) {
                        APMPSetError(error_, kAPMPErrorArgumentKind);
                        return fail();
                    }
                    break;
            }
            if (step.then != APMPStep::None) {
                if ((step.then & APMPStep::Store) && !assign(step, reg)) return fail();
                if (step.then & APMPStep::Branch) {
                    bool truth = truthOf(reg);
                    if (error_) return fail();
                    if (truth != step.flag) {
                        pc = step.target;
                        continue;
                    }
                } else if ((step.then & kExits) && reg.value &&
                           reg.value->kind() == APMPKind::Control) {
                    pc = exitFor(step, reg);
                    continue;
                }
            }
            ++pc;
        }
    }

  private:
    // An inner machine of this one's, in a scope made in its scope.
    Machine(Machine& outer, APMPScopeRef& scope)
        : code_(outer.code_),
          scope_(scope),
          context_(outer.context_),
          error_(outer.error_),
          base_(outer.base_),
          shortcuts_(outer.shortcuts_),
          own_(&scope),
          outer_(&outer),
          caches_(outer.caches_) {}

    // Runs the steps after `pc` up to their LeaveScope in a scope of their
    // own, a for loop's (`flag`) or a block's; `pc` goes on after it.
    // A block that declares names first, and a for loop whose names are
    // literal, run again in the scope they ran in last, when nothing else
    // kept that and it holds just their names: a loop's names are given
    // again the values a fresh scope would copy, and the names declared
    // first are undefined again before anything looks them up, so that it
    // cannot be told from a fresh one, and the names resolved in it stay
    // resolved (a scope made afresh at every entry would send every look-up
    // in it back to the tables).
    bool runInScope(const APMPStep& step, APMPEvaluated* regs, std::uint32_t& pc) {
        const bool keeps = step.flag ? !step.list : step.declaredFirst != 0;
        // Where the call's entries answer here, they answer in the scope too
        // for every name but those it holds (see Compiler::parameterNamed):
        // it holds just those until its layout changes.
        APMPPropertyMap::Slot* const* bound =
            bound_ && APMPScopeLayoutEpoch() == epoch_ && !(step.flag && step.list) ? bound_
                                                                                   : nullptr;
        const std::size_t names =
            step.declaredFirst + (step.flag ? loopNames(step).size() : 0);
        // Only one that keeps its scope looks at those kept.
        APMPKeptScopes* kept = keeps ? &keptScopes() : nullptr;
        APMPScopeRef* held = kept ? kept->find(pc) : nullptr;
        APMPScopeRef scope;
        // Those kept for loops within it hold it too.
        const long holders = held ? 1 + kept->madeIn(*held) : 0;
        if (held && (*held)->parentScope() == scope_ &&
            (apmp_detail::keepsIterationScope(*held, names, holders) ||
             (step.flag &&
              apmp_detail::keepsIterationScope(*held, names - step.declaredFirst, holders))) &&
            (!step.flag || renamesLoop(step, **held))) {
            scope = std::move(*held);
        } else if (step.flag) {
            scope = apmp_detail::iterationScope(*scope_, *scope_, loopNames(step), textOf);
        } else {
            scope = scope_->createChildScope();
        }
        Machine inner(*this, scope);
        if (bound) {
            inner.bound_ = bound;
            inner.epoch_ = APMPScopeLayoutEpoch();
        }
        bool ran = inner.run(regs, pc + 1);
        if (kept) kept->keep(pc, std::move(scope));
        if (!ran) return false;
        pc = inner.left_ + 1;
        return true;
    }

    // Gives a kept scope of a for loop's the values of its names that a
    // fresh one would copy; false, with nothing changed, when it does not
    // hold each of them writable.
    bool renamesLoop(const APMPStep& step, APMPScope& scope) {
        const List& names = loopNames(step);
        APMPPropertyMap::Slot* slots[kMostVariables];
        if (names.size() > kMostVariables || scope.contents.isImmutable()) return false;
        for (std::size_t i = 0; i < names.size(); ++i) {
            slots[i] = scope.contents.findSlot(textOf(names[i]));
            if (!slots[i] || slots[i]->immutable) return false;
        }
        // A number goes into the number the kept scope holds, when nothing
        // else holds that one, rather than sharing the outer name's: a loop
        // that writes the name would otherwise copy it at every entry.
        for (std::size_t i = 0; i < names.size(); ++i) {
            const Ref& value = leaf(code_.arguments[step.readsBegin + i]);
            Ref& held = slots[i]->value;
            if (value->kind() == APMPKind::Number && held && apmp_detail::ownsNumber(held))
                static_cast<APMPNumberValue&>(*held).value =
                    static_cast<const APMPNumberValue&>(*value).value;
            else
                held = value;
        }
        return true;
    }

    // Runs the steps after a ForEach up to their LeaveScope for each entry
    // of the collection, as the loop's command does.
    bool runEach(const APMPStep& step, APMPEvaluated* regs) {
        APMPValueRef collection = regs[step.base].takeBoxed();
        APMPString named;
        if (!step.name) named = textOf(regs[step.base + 1].takeBoxed());
        const APMPString& name = step.name ? *step.name : named;
        context_.depth = base_ + step.level + 1;
        APMPListBuilder list;
        if (!(step.flag ? APMPLoopItems : APMPLoopKeys)(collection, list, error_)) return false;
        if (step.list && !keptList(step.list - 1)) {
            APMPSetError(error_, kAPMPErrorArgumentKind);
            return false;
        }
        APMPEvaluated& reg = regs[step.reg];
        const std::uint8_t binding = step.operandCount;
        APMPScopeRef scope = binding == 0 ? scope_ : nullptr;
        // One machine runs every entry, in the scope `scope` holds then.
        Machine inner(*this, scope);
        const auto body = static_cast<std::uint32_t>(&step - code_.steps.data()) + 1;
        for (const Ref& entry : list.values) {
            if (binding == 0)
                scope_->setValue(entry, name);
            else
                apmp_detail::entryScope(scope, *scope_, name, entry, binding == 1);
            if (!inner.run(regs, body)) return false;
            if (!reg.value || reg.value->kind() != APMPKind::Control) continue;
            APMPControlType type = static_cast<const APMPControlValue&>(*reg.value).type;
            if (type == APMPControlType::Return) return true;
            if (type == APMPControlType::Break) break;
        }
        context_.depth = base_;
        reg.value = APMPUndefined();
        return true;
    }

    // True when it made the iteration a scope of its own.
    bool renew(const APMPStep& step) {
        // The count of a literal list of names is known when it is compiled.
        const std::size_t held =
            (step.list ? keptList(step.list - 1)->size() : step.base) + step.declaredFirst;
        if (apmp_detail::keepsIterationScope(*own_, held)) return false;
        // A scope kept for a block or a loop in it holds it too.
        const long holders = 1 + keptScopes().madeIn(*own_);
        if (holders > 1 && apmp_detail::keepsIterationScope(*own_, held, holders)) return false;
        *own_ =
            apmp_detail::iterationScope(*(*own_)->parentScope(), **own_, loopNames(step), textOf);
        return true;
    }

    // A for loop's names: its literal's, or those kept at run time.
    const List& loopNames(const APMPStep& step) {
        if (step.list) return *keptList(step.list - 1);
        return static_cast<const APMPStatementValue&>(*step.statement->arguments[0]).arguments;
    }

    // The elements kept for a register, shared by the machines of one run.
    std::optional<List>& keptList(std::uint32_t reg) {
        if (outer_) return outer_->keptList(reg);
        return kept().lists[reg];
    }

    // Replaces what `value` holds by its text.
    bool toText(APMPEvaluated& value) {
        Ref held = value.takeBoxed();
        if (held->kind() == APMPKind::String) {
            value.value = std::move(held);
            return true;
        }
        APMPString text = held->stringValueOrError(error_);
        if (error_) return false;
        value.value = APMPStringValue::make(std::move(text));
        return true;
    }

    // The arrays a number loop reads by their names, then the rows it read
    // of them, and where each is held.
    struct Arrays {
        APMPArrayValue* at[kMostArrays + kMostRows];
        const APMPValueRef* held[kMostArrays + kMostRows];
    };

    // Takes what a variable of the loop holds where `targets[i]` is into
    // `values[i]`: false when the loop cannot hold it.
    __attribute__((always_inline)) bool takeVariable(const APMPNumberLoop& loop, std::size_t i,
                                                     APMPValueRef* const* targets,
                                                     APMPNumberValue** held, double* values) {
        APMPValueRef& target = *targets[i];
        if (!target) return false;
        const APMPKind kind = target->kind();
        if (loop.truths[i]) {
            if (kind != APMPKind::Boolean) return false;
            held[i] = nullptr;
            values[i] = static_cast<const APMPBooleanValue&>(*target).value ? 1 : 0;
            return true;
        }
        if (kind == APMPKind::Undefined && !loop.undefinedUnsafe[i]) {
            held[i] = nullptr;
            values[i] = std::bit_cast<double>(kUndefinedBits);
            return true;
        }
        if (kind != APMPKind::Number) return false;
        // A number held elsewhere too is replaced, as an assignment replaces
        // it, by one the loop may rewrite.
        if (loop.stored[i] && target.use_count() != 1)
            target = APMPNumberValue::makeOwned(static_cast<const APMPNumberValue&>(*target).value);
        held[i] = static_cast<APMPNumberValue*>(target.get());
        values[i] = held[i]->value;
        return true;
    }

    // Gives the variables the loop wrote what it holds for them.
    __attribute__((always_inline)) void writeVariables(const APMPNumberLoop& loop,
                                                       const double* values,
                                                       APMPValueRef* const* targets,
                                                       APMPNumberValue* const* held) {
        const std::size_t variables = loop.names.size();
        for (std::size_t i = 0; i < variables; ++i) {
            if (!loop.stored[i]) continue;
            if (loop.truths[i])
                *targets[i] = APMPBool(values[i] != 0);
            else if (heldUndefined(values[i]))
                *targets[i] = APMPUndefined();
            else if (held[i])
                held[i]->value = values[i];
            else
                *targets[i] = APMPNumberValue::makeOwned(values[i]);
        }
    }

    // Gives the machine's registers what the loop holds for them where it
    // hands the step at `at` back.
    __attribute__((always_inline)) void handRegisters(const APMPNumberLoop& loop, std::uint32_t at,
                                                      const double* values,
                                                      const std::uint8_t* tags,
                                                      const Arrays& arrays, APMPEvaluated* regs) {
        const std::size_t variables = loop.names.size();
        for (std::uint32_t i = loop.handBack[at]; i < loop.handBack[at + 1]; ++i) {
            auto [r, holds] = loop.held[i];
            double value = values[variables + r];
            if (holds == 8) holds = tags[r] == 1 ? 2 : 1;
            if (holds >= 16)
                regs[r].value = *arrays.held[holds - 16];
            else if (holds == 1 && heldUndefined(value))
                regs[r].value = APMPUndefined();
            else if (holds == 1)
                regs[r].setNumber(value);
            else if (holds == 2)
                regs[r].value = APMPBool(value != 0);
            else
                regs[r].value = APMPUndefined();
        }
    }

    // Runs a loop on unboxed copies of its variables when they all hold
    // numbers: 1 with `pc` where it left the loop, 0
    // when it cannot, -1 on error. Nothing else runs meanwhile, so the
    // copies are written back only when it leaves.
    __attribute__((noinline)) int runOnNumbers(const APMPNumberLoop& loop, APMPEvaluated* regs,
                                               std::uint32_t& pc) {
        // One that mostly hands back is left to the machine before it
        // looks at anything else.
        constexpr std::uint32_t kFewHandedBack = 16;
        if (loop.handedBack > kFewHandedBack && loop.handedBack * 2 > loop.entered) {
            // For good, since only a run counts as entered: its start is
            // taken as it would be without it.
            const APMPStep& start = code_.steps[loop.begin];
            if (start.loop && &code_.loops[start.loop - 1] == &loop) {
                start.fast = static_cast<std::uint8_t>((start.fast & kFastRun) | start.loopFast);
                start.loop = 0;
            }
            return 0;
        }
        constexpr std::size_t kMost = kMostValues;
        std::size_t size = loop.names.size() + code_.registers + loop.constants.size();
        if (size > kMost || loop.names.size() > kMostVariables) return 0;
        // Its block runs in the scope a run kept for it, which holds the
        // loop's scope too.
        APMPScope* block = nullptr;
        if (loop.block) {
            APMPScopeRef* kept = keptScopes().find(loop.block);
            if (!kept || (*kept)->parentScope() != scope_ ||
                !apmp_detail::keepsIterationScope(*kept, loop.blockNames))
                return 0;
            block = kept->get();
        }
        // A scope kept for a block or a for loop the loop runs holds the
        // loop's own too.
        if (loop.scopeNames >= 0) {
            const long holders = 1 + keptScopes().madeIn(*own_);
            if (!apmp_detail::keepsIterationScope(*own_, loop.scopeNames, holders)) return 0;
        }
        if (loop.arrays.size() > kMostArrays) return 0;
        APMPNumberValue* held[kMostVariables];
        APMPValueRef* targets[kMostVariables];
        double values[kMost];
        // A name the call binds is where the call bound it, while its
        // scope holds just those names, also within a loop's or a block's
        // scope, where the names that scope holds are none of them.
        APMPPropertyMap::Slot* const* bound =
            bound_ && APMPScopeLayoutEpoch() == epoch_ ? bound_ : nullptr;
        const std::size_t variables = loop.names.size();
        for (std::size_t i = 0; i < variables; ++i) {
            APMPValueRef* target = nullptr;
            if (bound && loop.parameters[i]) {
                target = &bound[loop.parameters[i] - 1]->value;
            } else if (loop.declared[i]) {
                // Declared where the loop, or its block, runs, before it
                // does.
                APMPScope& where = loop.declared[i] == 2 ? *block : *scope_;
                APMPPropertyMap::Slot* slot = where.contents.findSlot(*loop.names[i]);
                if (slot && !slot->immutable && !where.contents.isImmutable())
                    target = &slot->value;
            } else if (loop.stored[i]) {
                assignCached(loop.caches[i], loop.own[i], *loop.names[i], *scope_,
                             [&](Ref& ref) { target = &ref; });
            } else if (APMPPropertyMap::Slot* slot =
                           findCached(loop.caches[i], loop.own[i], *loop.names[i], *scope_)) {
                target = &slot->value;
            }
            if (!target) return 0;
            targets[i] = target;
            if (!takeVariable(loop, i, targets, held, values)) return 0;
        }
        Arrays arrays;
        for (std::size_t i = 0; i < loop.arrays.size(); ++i) {
            APMPPropertyMap::Slot* slot =
                bound && loop.arrayParameters[i]
                    ? bound[loop.arrayParameters[i] - 1]
                    : findCached(loop.arrayCaches[i], loop.arrayOwn[i], *loop.arrays[i], *scope_);
            if (!slot || !slot->value || slot->value->kind() != APMPKind::Array) return 0;
            arrays.at[i] = static_cast<APMPArrayValue*>(slot->value.get());
            arrays.held[i] = &slot->value;
        }
        // Registers the loop reads it has written first.
        std::fill(values + variables, values + variables + code_.registers, 0.0);
        std::uint8_t tags[kMostValues + 1] = {};
        ++loop.entered;
        const std::int64_t countedBefore = context_.instructionCount;
        std::copy(loop.constants.begin(), loop.constants.end(),
                  values + variables + code_.registers);
        std::uint32_t at = 0;
        std::int64_t counted = 0;
        int ran;
        if (loop.straight) {
            // Whole iterations that fit the budget count as they go; the
            // one that might not goes step by step. After a call the
            // rest of its iteration is one of them.
            do {
                context_.instructionCount += counted;
                counted = 0;
                std::int64_t room = context_.checkpoint - context_.instructionCount;
                std::int64_t whole = loop.mostCounted > 0 ? room / loop.mostCounted : 0;
                if (whole > 0 && base_ + loop.deepest < context_.depthLimit) {
                    ran = runPlaces<false, true>(loop, values, tags, arrays, regs, at, counted,
                                                 whole);
                    // An iteration cut short goes on step by step.
                    if (ran == kRan && at != 0 && at < loop.end - loop.begin) {
                        context_.instructionCount += counted;
                        counted = 0;
                        ran = runPlaces<true, true>(loop, values, tags, arrays, regs, at,
                                                    counted);
                    }
                } else {
                    ran = runPlaces<true, true>(loop, values, tags, arrays, regs, at, counted);
                }
            } while (ran == kRan && at == 0);
        } else {
            bool checked = true;
            do {
                ran = checked ? runPlaces<true, false>(loop, values, tags, arrays, regs, at,
                                                       counted)
                              : runPlaces<false, false>(loop, values, tags, arrays, regs, at,
                                                        counted);
                checked = !checked;
            } while (ran == kSwitch);
        }
        bool failed = ran == kFailed;
        context_.instructionCount += counted;
        // A loop that calls out, which only such loops were judged by,
        // has to do more than its start costs to be worth starting.
        const bool little = context_.instructionCount - countedBefore < kWorthEntering;
        if (ran == kRan && little && loop.callsOut) ++loop.handedBack;
        if (failed)
            for (std::uint16_t pending = loop.places[at].pending; pending; pending &= pending - 1)
                values[std::countr_zero(pending)] = std::bit_cast<double>(kUndefinedBits);
        // Stopped within inner for loops, each outer name gets its value
        // back, the innermost first; each inner one's goes to the scope a
        // step handed back runs in.
        const APMPNumberLoop::Inner* within[kMostInners];
        double innerValues[kMostInners];
        std::size_t depth = 0;
        if (failed || ran == kHandedBack)
            for (const APMPNumberLoop::Inner& each : loop.inners)
                if (at > each.enter && at <= each.leave) within[depth++] = &each;
        for (std::size_t d = depth; d-- > 0;) {
            innerValues[d] = 0;
            if (!within[d]->saved) continue;
            innerValues[d] = values[within[d]->name];
            values[within[d]->name] = values[within[d]->saved];
        }
        if (ran == kHandedBack) {
            // A return ends the loop as its end does, and so does a call
            // made once the loop has done more than its start costs.
            if (callsOut(code_.steps[loop.begin + at]) ? little
                                                       : loop.places[at].code != kReturnCode)
                ++loop.handedBack;
            handRegisters(loop, at, values, tags, arrays, regs);
        }
        at += loop.begin;
        // The registers it wrote are dead where it leaves (at the loop's
        // end, which makes its value, or on an error) unless it hands a step
        // back, which has them as it would hold them.
        writeVariables(loop, values, targets, held);
        if (failed) return -1;
        if (depth)
            return resumeInScope(*this, loop, within, innerValues, depth, regs, at, pc) ? 1 : -1;
        pc = at;
        return 1;
    }

    // Runs the steps from `at`, handed back by a loop on numbers within
    // inner for loops (`within`, the outermost first), each in a scope made
    // for it then within the one around it, its name holding its value:
    // the innermost up to where it ends, then the rest of each around it;
    // `pc` goes on after the outermost.
    static bool resumeInScope(Machine& outer, const APMPNumberLoop& loop,
                              const APMPNumberLoop::Inner* const* within, const double* values,
                              std::size_t depth, APMPEvaluated* regs, std::uint32_t at,
                              std::uint32_t& pc) {
        const APMPStep& enter = outer.code_.steps[loop.begin + within[0]->enter];
        const List& names = outer.loopNames(enter);
        APMPScopeRef scope =
            apmp_detail::iterationScope(*outer.scope_, *outer.scope_, names, textOf);
        if (within[0]->saved) {
            APMPValueRef& held = scope->contents.findSlot(textOf(names[0]))->value;
            if (heldUndefined(values[0]))
                held = APMPUndefined();
            else
                held = APMPNumberValue::makeOwned(values[0]);
        }
        Machine inner(outer, scope);
        if (depth > 1 &&
            !resumeInScope(inner, loop, within + 1, values + 1, depth - 1, regs, at, at))
            return false;
        if (!inner.run(regs, at)) return false;
        pc = inner.left_ + 1;
        return true;
    }

    // Counts the places a number loop's place counts for as the machine
    // counts their steps, the declarations among them then making their
    // names undefined.
    __attribute__((noinline)) bool enterBefore(const APMPNumberLoop& loop, std::uint32_t at,
                                               double* values) {
        for (std::uint32_t i = loop.places[at].before; i < at + 1; ++i) {
            if (!enter(code_.steps[loop.begin + i - 1])) return false;
            const APMPNumberLoop::Place& declaration = loop.places[i - 1];
            if (declaration.code != kUndefinedCode) continue;
            values[declaration.result] = std::bit_cast<double>(kUndefinedBits);
            values[declaration.into] = std::bit_cast<double>(kUndefinedBits);
        }
        return true;
    }

    // kSwitch: a loop that is not straight goes on from where it stopped,
    // checked one by one if it was not, unchecked if it was.
    static constexpr int kFailed = 0, kRan = 1, kHandedBack = 2, kSwitch = 3;

    // Runs a number loop's steps from `at` until it leaves the loop, or,
    // with `Once`, comes back to its start; or until an element is not a
    // number, handing its step back. Without `Checked` it only adds up
    // what they count.
    // Each place goes on to the next by a jump of its own, which the
    // processor learns per place rather than for all of them at one switch.
    // Marked hot so that what the rest of the file holds does not move how
    // the compiler lays its jumps out.
    template <bool Checked, bool Once>
    __attribute__((hot)) int runPlaces(const APMPNumberLoop& loop, double* values,
                                       std::uint8_t* tags, Arrays& arrays, APMPEvaluated* regs,
                                       std::uint32_t& from, std::int64_t& total,
                                       std::int64_t iterations = 1) {
        // Where it is and what it counted stay in registers while it runs.
        struct Kept {
            std::uint32_t& from;
            std::int64_t& total;
            std::uint32_t at;
            std::int64_t counted;
            ~Kept() {
                from = at;
                total = counted;
            }
        } kept{from, total, from, total};
        std::uint32_t& at = kept.at;
        std::int64_t& counted = kept.counted;
        const std::size_t variables = loop.names.size();
        const APMPNumberLoop::Place* places = loop.places.data();
        const APMPNumberLoop::Place* place = nullptr;
        // What may still be counted before the checkpoint, and the levels
        // below the depth limit.
        std::int64_t room = context_.checkpoint - context_.instructionCount;
        const int levels = context_.depthLimit - base_;
        bool oneByOne = false;
        // Where a run cut short by the budget goes on: coming back to the
        // loop's start, a new iteration.
        auto resumeAt = [&](std::uint32_t to) {
            return to + 1 == loop.places.size() ? 0 : to;
        };
        // Counts the place; false when the count fails.
        auto count = [&]() __attribute__((always_inline)) {
            if constexpr (!Checked) {
                counted += place->counted;
            } else if (counted + place->counted <= room && place->deepest < levels) {
                counted += place->counted;
                oneByOne = false;
            } else {
                context_.instructionCount += counted;
                counted = 0;
                if (place->before && !enterBefore(loop, at, values)) return false;
                if (!enter(code_.steps[loop.begin + at])) return false;
                room = context_.checkpoint - context_.instructionCount;
                oneByOne = true;
            }
            return true;
        };
        static void* const kHandlers[] = {
            &&Nop,          &&Add,         &&Subtract,   &&Multiply,   &&Divide,
            &&Remainder,    &&Negate,      &&Less,       &&LessEqual,  &&Greater,
            &&GreaterEqual, &&Equal,       &&NotEqual,   &&And,        &&Or,
            &&Xor,          &&Not,         &&ShiftLeft,  &&ShiftRight, &&ShiftRightUnsigned,
            // By the codes from kLoadCode on, then kSpecialHandler.
            &&Load,         &&Truthless,   &&Jump,       &&Nop,        &&Undefined,
            &&Read,         &&Write,       &&Exit,       &&Back,       &&Special,
            // The same, ending an iteration: see kBackHandlers.
            &&Nop,          &&AddBack,     &&SubtractBack, &&MultiplyBack, &&DivideBack,
            &&RemainderBack, &&NegateBack, &&Less,       &&LessEqual,  &&Greater,
            &&GreaterEqual, &&Equal,       &&NotEqual,   &&AndBack,    &&OrBack,
            &&XorBack,      &&NotBack,     &&ShiftLeftBack, &&ShiftRightBack,
            &&ShiftRightUnsignedBack,
            &&LoadBack,     &&General,      &&Return,       &&Check,      &&Row,
            &&Same,         &&Element,
        };
        static_assert(sizeof kHandlers / sizeof *kHandlers == kElementHandler + 1);
#define APMP_GO(to)                        \
    do {                                   \
        at = (to);                         \
        place = places + at;               \
        goto* kHandlers[place->handler];   \
    } while (false)
#define APMP_COUNT() \
    if (!count()) return kFailed
// Stores a place's result where it goes, as `stored`.
#define APMP_STORE(value)                                                           \
    const double stored = (value);                                                  \
    values[place->result] = stored;                                                 \
    values[place->into] = stored;                                                   \
    if constexpr (Checked) {                                                        \
        if (oneByOne && place->absorbed &&                                          \
            !enter(code_.steps[loop.begin + place->absorbed - 1]))                  \
            return kFailed;                                                         \
    }
#define APMP_STORE_AND_GO(value)        \
    do {                                \
        APMP_STORE(value);              \
        APMP_GO(after(*place, stored)); \
    } while (false)
// The loop's start again, once a place ends an iteration.
#define APMP_BACK()                                 \
    do {                                            \
        at = 0;                                     \
        if (Once && --iterations <= 0) return kRan; \
        APMP_GO(0);                                 \
    } while (false)
// A place whose next is the loop's start goes there itself.
#define APMP_STORE_AND_BACK(value) \
    do {                           \
        APMP_STORE(value);         \
        APMP_BACK();               \
    } while (false)
#define APMP_NUMBER(Op)                                                                     \
    Op : {                                                                                  \
        APMP_COUNT();                                                                       \
        APMP_STORE_AND_GO(apmp_detail::numberValue(APMPNumberOp::Op, values[place->operand[0]], \
                                                   values[place->operand[1]]));             \
    }                                                                                       \
    Op##Back : {                                                                            \
        APMP_COUNT();                                                                       \
        APMP_STORE_AND_BACK(apmp_detail::numberValue(                                       \
            APMPNumberOp::Op, values[place->operand[0]], values[place->operand[1]]));       \
    }
// A comparison's truth decides its branch itself.
#define APMP_TRUTH(Op)                                                                        \
    Op : {                                                                                    \
        APMP_COUNT();                                                                         \
        const bool truth = apmp_detail::numberValue(APMPNumberOp::Op, values[place->operand[0]], \
                                                    values[place->operand[1]]) != 0;          \
        values[place->result] = truth;                                                        \
        values[place->into] = truth;                                                          \
        APMP_GO(truth != place->flag ? place->target : place->next);                          \
    }
        APMP_GO(at);
        APMP_NUMBER(Add)
        APMP_NUMBER(Subtract)
        APMP_NUMBER(Multiply)
        APMP_NUMBER(Divide)
        APMP_NUMBER(Remainder)
        APMP_NUMBER(Negate)
        APMP_TRUTH(Less)
        APMP_TRUTH(LessEqual)
        APMP_TRUTH(Greater)
        APMP_TRUTH(GreaterEqual)
        APMP_TRUTH(Equal)
        APMP_TRUTH(NotEqual)
        APMP_NUMBER(And)
        APMP_NUMBER(Or)
        APMP_NUMBER(Xor)
        APMP_NUMBER(Not)
        APMP_NUMBER(ShiftLeft)
        APMP_NUMBER(ShiftRight)
        APMP_NUMBER(ShiftRightUnsigned)
    Load : {
        APMP_COUNT();
        APMP_STORE_AND_GO(values[place->operand[0]]);
    }
    LoadBack : {
        APMP_COUNT();
        APMP_STORE_AND_BACK(values[place->operand[0]]);
    }
    Truthless : {
        APMP_COUNT();
        APMP_STORE_AND_GO(truthOfNumber(values[place->operand[0]]) ? 0 : 1);
    }
    Undefined : {
        // Read only as a truth, which undefined shares with NaN, unless a
        // declaration stores it.
        APMP_COUNT();
        APMP_STORE_AND_GO(std::bit_cast<double>(kUndefinedBits));
    }
    Nop : {
        APMP_COUNT();
        APMP_STORE_AND_GO(values[place->result]);
    }
    Jump : {
        APMP_COUNT();
        APMP_GO(place->target);
    }
    Exit : {
        return kRan;
    }
    Return : {
        return kHandedBack;
    }
    Back : {
        APMP_BACK();
    }
    Check : {
        // Checked one by one, the run leaves once the steps up to the next
        // check fit; unchecked, once they may not. A straight loop has none.
        if constexpr (Once) {
            __builtin_unreachable();
        } else {
            const APMPNumberLoop::Segment& segment = loop.segments[at];
            const bool fits = counted + segment.most <= room && segment.deepest < levels;
            if (fits == Checked) return kSwitch;
            goto* kHandlers[segment.handler];
        }
    }
    General : {
        // Its operands are given it as the machine gives them, what it
        // charges falling after what it counts.
        APMP_COUNT();
        const APMPStep& step = code_.steps[loop.begin + at];
        APMPEvaluated* operands = regs + step.base;
        for (std::uint8_t i = 0; i < step.operandCount; ++i) {
            if (place->from[i] == 0)
                if (heldUndefined(values[place->operand[i]]))
                    operands[i].value = APMPUndefined();
                else
                    operands[i].setNumber(values[place->operand[i]]);
            else if (place->from[i] == 1)
                readLeaf(step.operands[i], operands[i]);
        }
        context_.instructionCount += counted;
        counted = 0;
        const std::int64_t before = context_.checkpoint - context_.instructionCount;
        int truth;
        bool computed = compute(step, operands, regs[step.reg], truth);
        context_.depth = base_;
        if (!computed) return kFailed;
        if (place->branch && truth < 0) {
            truth = truthOf(regs[step.reg]);
            if (error_) return kFailed;
        }
        std::uint32_t to = truth >= 0 && (truth != 0) != place->flag ? place->target : place->next;
        // What it charged brings the checkpoint nearer: the iterations
        // still allowed are counted again, this one whole among them.
        room = context_.checkpoint - context_.instructionCount;
        if constexpr (!Checked && !Once) {
            // What it charged may leave the steps up to the next check too
            // many.
            if (room != before) {
                at = to;
                return kSwitch;
            }
        } else if constexpr (!Checked) {
            if (room != before) {
                std::int64_t fit = room / loop.mostCounted;
                if (fit <= 0) {
                    at = resumeAt(to);
                    return kRan;
                }
                iterations = std::min(iterations, fit);
            }
        }
        if (to + 1 == loop.places.size()) APMP_BACK();
        APMP_GO(to);
    }
    Row : {
        // The row the next element step reads or writes, kept where its
        // array holds it: nothing that could change that array runs before.
        if (!holdRow(*place, arrays, values)) return kHandedBack;
        APMP_COUNT();
        APMP_GO(place->next);
    }
    Same : {
        // Charged nothing but its count, as a step on numbers, unless it
        // compares long texts, which the general step charges for.
        const int truth = sameAt(loop, *place, at, values, regs);
        if (truth < 0) goto* kHandlers[kGeneralHandler];
        APMP_COUNT();
        APMP_GO((truth != 0) != place->flag ? place->target : place->next);
    }
    Element : {
        // Charged nothing but its count, as a step on numbers, when the
        // array and the index are found without a look-up; else the
        // general step reads. Should the count fail, what it read is left
        // with the run.
        if (!readHere(loop, *place, at, values, regs)) goto* kHandlers[kGeneralHandler];
        APMP_COUNT();
        APMP_GO(place->next);
    }
    Read : {
        double element;
        if (!lookAt(*place, arrays.at, values, element)) return kHandedBack;
        APMP_COUNT();
        APMP_STORE_AND_GO(element);
    }
    Write : {
        double element;
        if (!lookAt(*place, arrays.at, values, element)) return kHandedBack;
        APMP_COUNT();
        const double written = values[place->operand[2]];
        if (!write<Checked, Once>(loop, arrays.at, *place, values[place->operand[1]], written,
                                  iterations, room, counted)) {
            if (error_) return kFailed;
            values[place->result] = written;
            values[place->into] = written;
            at = resumeAt(after(*place, written));
            return Once ? kRan : kSwitch;
        }
        APMP_STORE_AND_GO(written);
    }
    Special : {
        // An element is looked at before the step counts: reading it has no
        // effect.
        double element = 0;
        if (place->code >= kReadCode && !lookAt(*place, arrays.at, values, element))
            return kHandedBack;
        if (place->checksTruth && tags[place->result - variables] == 1) return kHandedBack;
        tags[place->tagged] = place->tag;
        APMP_COUNT();
        const double x = values[place->operand[0]], y = values[place->operand[1]];
        double result;
        switch (place->code) {
            case kReadCode:
                result = element;
                break;
            case kWriteCode:
                result = values[place->operand[2]];
                if (!write<Checked, Once>(loop, arrays.at, *place, y, result, iterations, room,
                                          counted)) {
                    if (error_) return kFailed;
                    values[place->result] = result;
                    values[place->into] = result;
                    at = resumeAt(after(*place, result));
                    return Once ? kRan : kSwitch;
                }
                break;
            case kLoadCode:
                result = x;
                break;
            case kNotCode:
                result = truthOfNumber(x) ? 0 : 1;
                break;
            case kUndefinedCode:
                result = std::numeric_limits<double>::quiet_NaN();
                break;
            case kNopCode:
                result = values[place->result];
                break;
            default: {
                auto op = static_cast<APMPNumberOp>(place->code);
                result = apmp_detail::numberValue(op, x, y);
                if (apmp_detail::isTruthOperation(op)) {
                    values[place->result] = result;
                    values[place->into] = result;
                    APMP_GO(result != 0 && !place->flag ? place->target
                            : result == 0 && place->flag ? place->target
                                                         : place->next);
                }
            }
        }
        APMP_STORE_AND_GO(result);
    }
#undef APMP_GO
#undef APMP_COUNT
#undef APMP_STORE
#undef APMP_STORE_AND_GO
#undef APMP_STORE_AND_BACK
#undef APMP_BACK
#undef APMP_NUMBER
#undef APMP_TRUTH
    }


    // What an element step finds before it counts: the number a read reads,
    // or whether a write's index names an element. False hands it back.
    __attribute__((always_inline)) static bool lookAt(const APMPNumberLoop::Place& place,
                                                      APMPArrayValue* const* arrays,
                                                      const double* values, double& element) {
        double index = values[place.operand[1]];
        // Undefined is written by the machine.
        if (place.code != kReadCode)
            return APMPArrayValue::indexes(index) && !heldUndefined(values[place.operand[2]]);
        const APMPArrayValue& array = *arrays[place.operand[0]];
        if (place.length) [[unlikely]] {
            element = static_cast<double>(array.count());
            return true;
        }
        return place.truth ? truthElement(array, index, element)
                           : array.numberForIndex(index, element);
    }

    // For a read only branched on: a number element, or the truth of one
    // that is a truth, undefined or null, as 1 or 0; past the end a whole
    // index reads undefined.
    __attribute__((noinline)) static bool truthElement(const APMPArrayValue& array,
                                                       double index, double& element) {
        const APMPValueRef* held;
        if (!array.readBelowCount(index, held, element)) {
            if (!APMPArrayValue::indexes(index)) return false;
            element = 0;
            return true;
        }
        if (!held) return true;
        switch ((*held)->kind()) {
            case APMPKind::Boolean:
                element = static_cast<const APMPBooleanValue&>(**held).value ? 1 : 0;
                return true;
            case APMPKind::Undefined:
            case APMPKind::Null:
                element = 0;
                return true;
            default:
                return false;
        }
    }

    // Keeps the row a place reads, where its array holds one.
    __attribute__((noinline)) static bool holdRow(const APMPNumberLoop::Place& place,
                                                  Arrays& arrays, const double* values) {
        const APMPValueRef* row =
            arrays.at[place.operand[0]]->arrayForIndex(values[place.operand[1]]);
        if (!row) return false;
        arrays.at[place.operand[2]] = static_cast<APMPArrayValue*>(row->get());
        arrays.held[place.operand[2]] = row;
        return true;
    }

    // Writes a number or truth element. False on error, or when the rest of the
    // iteration must go step by step.
    template <bool Checked, bool Once>
    __attribute__((always_inline)) bool write(const APMPNumberLoop& loop,
                                              APMPArrayValue* const* arrays,
                                              const APMPNumberLoop::Place& place, double index,
                                              double value, std::int64_t& iterations,
                                              std::int64_t& room, std::int64_t counted) {
        const std::uint32_t at = static_cast<std::uint32_t>(&place - loop.places.data());
        context_.depth = base_ + code_.steps[loop.begin + at].level + 1;
        if (place.truth)
            arrays[place.operand[0]]->setElement(index, APMPBool(value != 0), error_);
        else
            arrays[place.operand[0]]->setNumberElement(index, value, error_);
        context_.depth = base_;
        if (error_) return false;
        // A write may charge work, which brings the checkpoint nearer;
        // memory that ran out moves it here.
        if constexpr (Checked) {
            room = context_.checkpoint - context_.instructionCount;
            return true;
        } else if constexpr (!Once) {
            // Unless it charged nothing, the rest goes one by one up to
            // the next check.
            return context_.checkpoint - context_.instructionCount == room;
        } else {
            // The iterations that still fit, this one whole among them; when
            // not even this one does, the rest of it goes step by step.
            std::int64_t fit =
                (context_.checkpoint - context_.instructionCount - counted) / loop.mostCounted;
            if (fit <= 0) return false;
            iterations = std::min(iterations, fit);
            return true;
        }
    }

    static bool truthOfNumber(double value) { return !(value == 0 || std::isnan(value)); }

    // Where a number loop's place goes once it has stored `value`: a branch
    // on it decides.
    __attribute__((always_inline)) static std::uint32_t after(const APMPNumberLoop::Place& place,
                                                               double value) {
        return place.branch && truthOfNumber(value) != place.flag ? place.target : place.next;
    }


    // A program's function that a plain map holds under a method's name,
    // which the method call calls as it would call it by name.
    static const Ref* functionProperty(const Ref& target, const Ref& name) {
        const APMPRuntimeValue& container = *target;
        if (typeid(container) != typeid(APMPMapValue)) return nullptr;
        const Ref* held =
            static_cast<const APMPMapValue&>(container).propertyMap.find(textOf(name));
        if (!held) return nullptr;
        const APMPRuntimeValue& property = **held;
        return typeid(property) == typeid(APMPFunctionValue) ? held : nullptr;
    }

    // The built-in method a call names, or -1. A name written in the program
    // finds the same method for every target of a kind, unless an array
    // holds a property of that name: found once per kind.
    int builtinMethod(const APMPStep& step, const Ref& target, const Ref& name) {
        const APMPKind kind = target->kind();
        const bool plain = kind != APMPKind::Array ||
                           static_cast<const APMPArrayValue&>(*target).propertyMap.count() == 0;
        // Only a name written in the program is kept.
        if (plain && step.methodKind == static_cast<int>(kind)) return step.method;
        const bool literal = step.statement->arguments[1]->kind() == APMPKind::String;
        int method = APMPBuiltinMethods::find(target, textOf(name));
        if (literal && plain) {
            step.methodKind = static_cast<int>(kind);
            step.method = method;
        }
        return method;
    }

    // Finds the method a call names, kept where the arguments, evaluated
    // next, cannot reach: a built-in one, else a program's function a map
    // holds. False when the call is to be made by name.
    __attribute__((always_inline)) bool lookUpMethod(const APMPStep& step, APMPEvaluated* regs) {
        const Ref& target = regs[step.base].value;
        const APMPOperand& written = step.operands[1];
        const Ref& name = written.kind == APMPOperand::Literal ? *written.literal
                                                                : regs[step.base + 1].value;
        // Without shortcuts every method is given its arguments as they
        // are, which the comparison of runs relies on.
        const bool named = shortcuts_ && target && name && name->kind() == APMPKind::String;
        int method = named ? builtinMethod(step, target, name) : -1;
        if (method < 0) {
            // The function is found before the arguments are evaluated, and
            // called even if they replace it.
            const Ref* function = named ? functionProperty(target, name) : nullptr;
            if (!function) {
                if (written.kind == APMPOperand::Literal) regs[step.base + 1].value = name;
                return false;
            }
            regs[step.base + 1].value = *function;
            method = kFunctionProperty;
        }
        regs[step.base + 2].setNumber(method);
        return true;
    }

    // Calls the method a lookup found on the arguments evaluated after it.
    __attribute__((always_inline)) bool callMethod(const APMPStep& step, APMPEvaluated* regs,
                                                   APMPEvaluated& reg) {
        context_.depth = base_ + step.level + 1;
        APMPEvaluated* operands = regs + step.base;
        if (operands[2].number != kFunctionProperty)
            if (auto held = APMPBuiltinMethods::evaluated(static_cast<int>(operands[2].number)))
                return callHeld(step, held, operands, reg);
        return callOther(step, regs, reg);
    }

    // The same for a program's function or a method given a list.
    __attribute__((noinline)) bool callOther(const APMPStep& step, APMPEvaluated* regs,
                                             APMPEvaluated& reg) {
        const List& listed =
            static_cast<const APMPStatementValue&>(*step.statement->arguments[2]).arguments;
        APMPEvaluated* operands = regs + step.base;
        APMPEvaluated* arguments = operands + 3;
        if (operands[2].number == kFunctionProperty) {
            // Held as the method step would hold them while the function runs.
            Ref target = operands[0].takeBoxed();
            Ref function = std::move(operands[1].value);
            for (std::size_t i = 0; i < listed.size(); ++i)
                if (listed[i]->kind() != APMPKind::Statement) take(listed[i], arguments[i]);
            return static_cast<APMPFunctionValue&>(*function).callInto(arguments, listed.size(),
                                                                       error_, reg);
        }
        const int method = static_cast<int>(operands[2].number);
        List& values = context_.argumentBuffer();
        for (std::size_t i = 0; i < listed.size(); ++i)
            values.push_back(listed[i]->kind() == APMPKind::Statement ? arguments[i].takeBoxed()
                                                                      : listed[i]);
        Ref target = operands[0].takeBoxed();
        operands[1].value.reset();
        reg.value = APMPBuiltinMethods::apply(method, target, values, scope_, error_);
        values.clear();
        return !error_;
    }

    // A built-in method's call on the arguments in the registers after
    // `operands`, the literals among them taken in first.
    bool callHeld(const APMPStep& step, APMPBuiltinMethods::Evaluated held,
                  APMPEvaluated* operands, APMPEvaluated& reg) {
        const List& listed =
            static_cast<const APMPStatementValue&>(*step.statement->arguments[2]).arguments;
        APMPEvaluated* arguments = operands + 3;
        for (std::size_t i = 0; i < listed.size(); ++i)
            if (listed[i]->kind() != APMPKind::Statement) take(listed[i], arguments[i]);
        Ref target = operands[0].takeBoxed();
        operands[1].value.reset();
        const bool ran = held(target, arguments, listed.size(), error_, reg);
        for (std::size_t i = 0; i < listed.size(); ++i) arguments[i].value.reset();
        return ran;
    }

    // Calls the program's function a Find step left in the step's base
    // register on the arguments after it, the literals among them taken in
    // first.
    __attribute__((always_inline)) bool call(const APMPStep& step, APMPEvaluated* regs,
                                             APMPEvaluated& reg) {
        APMPEvaluated& held = regs[step.base];
        context_.depth = base_ + step.level + 1;
        APMPEvaluated* arguments = regs + step.base + 1;
        const List& listed = step.statement->arguments;
        const std::size_t count = listed.size();
        if (step.flag)
            for (std::size_t i = 0; i < count; ++i)
                if (listed[i]->kind() != APMPKind::Statement) take(listed[i], arguments[i]);
        for (std::uint32_t i = step.readsBegin; i < step.readsEnd; ++i)
            readLeaf(code_.arguments[i], regs[code_.arguments[i].reg]);
        const bool called =
            static_cast<APMPFunctionValue&>(*held.value).callInto(arguments, count, error_, reg);
        held.value.reset();
        return called;
    }

    // Where a run of fast steps finds its variables. No such step declares
    // a name or enters a scope, so what held when the run began holds until
    // a for loop's renewal makes its iteration a scope of its own, after
    // which it is found again.
    struct FastFrame {
        std::uint64_t stamp;                     // of the scope names are cached for
        APMPPropertyMap::Slot* const* bound;     // the parameters' entries, when valid
        APMPNameCache* own;                      // the running function's caches
    };

    FastFrame fastFrame() const {
        const std::uint64_t epoch = APMPScopeLayoutEpoch();
        const bool boundHolds = bound_ && epoch == epoch_;
        const APMPScope* from = boundHolds && shared_ ? shared_ : scope_.get();
        return {from->stamp(epoch), boundHolds ? bound_ : nullptr, caches_};
    }

    // Runs steps from `pc` on while they are ones the machine takes past its
    // general dispatch and their operands let it: true when it ran any. It
    // leaves at the start of a loop on numbers, which the machine tries, also
    // when it started there and came round, unless that loop kept declining.
    __attribute__((noinline)) bool runFast(APMPEvaluated* regs, std::uint32_t& pc) {
        const APMPStep* steps = code_.steps.data();
        const std::uint32_t start = pc;
        // So close to the depth limit, each step's levels are checked as the
        // general dispatch checks them.
        if (base_ + code_.deepestFast >= context_.depthLimit) return false;
        FastFrame frame = fastFrame();
        // Each step goes to the next one's code itself, so that the jump
        // to it is told apart by where it is made. The labels come twice,
        // the second time for the steps marked kFastRun, so that the
        // dispatch need not clear that mark.
#define APMP_STEP_LABELS                                                                           \
    &&General, &&Number, &&Jump, &&Read, &&Write, &&Pass, &&Test, &&Undefined, &&RegisterRegister, \
        &&RegisterLiteral, &&RegisterVariable, &&LiteralRegister, &&LiteralLiteral,                \
        &&LiteralVariable, &&VariableRegister, &&VariableLiteral, &&VariableVariable, &&Lookup,    \
        &&Method, &&Find, &&Declare, &&Renew, &&Control, &&Call, &&Loop
        // clang-format off
        static void* const kSteps[] = {
            APMP_STEP_LABELS,
            &&General, &&General, &&General, &&General, &&General, &&General, &&General,
            APMP_STEP_LABELS,
        };
        // clang-format on
#undef APMP_STEP_LABELS
        static_assert(kFastLoop + 1 + 7 == kFastRun &&
                      sizeof kSteps / sizeof *kSteps == kFastRun + kFastLoop + 1);
        const APMPStep* step;
        bool took;
#define APMP_NEXT()               \
    do {                          \
        step = steps + pc;        \
        goto* kSteps[step->fast]; \
    } while (false)
#define APMP_TAKE(call)           \
    do {                          \
        if (!(call)) goto Missed; \
        step->misses = 0;         \
        APMP_NEXT();              \
    } while (false)
        // The first step, which may start a loop the machine just tried.
        step = steps + pc;
        goto* kSteps[step->loop ? step->loopFast : step->fast & ~kFastRun];
    Loop:
        if (code_.loops[step->loop - 1].declines < kMostDeclines) return true;
        goto* kSteps[step->loopFast];
    Jump:
        pc = step->target;
        APMP_NEXT();
    Number:
        APMP_TAKE(numberStep(*step, regs, pc, frame));
    RegisterRegister:
        APMP_TAKE((numberStep<kRegister, kRegister>(*step, regs, pc, frame)));
    RegisterLiteral:
        APMP_TAKE((numberStep<kRegister, kLiteral>(*step, regs, pc, frame)));
    RegisterVariable:
        APMP_TAKE((numberStep<kRegister, kVariable>(*step, regs, pc, frame)));
    LiteralRegister:
        APMP_TAKE((numberStep<kLiteral, kRegister>(*step, regs, pc, frame)));
    LiteralLiteral:
        APMP_TAKE((numberStep<kLiteral, kLiteral>(*step, regs, pc, frame)));
    LiteralVariable:
        APMP_TAKE((numberStep<kLiteral, kVariable>(*step, regs, pc, frame)));
    VariableRegister:
        APMP_TAKE((numberStep<kVariable, kRegister>(*step, regs, pc, frame)));
    VariableLiteral:
        APMP_TAKE((numberStep<kVariable, kLiteral>(*step, regs, pc, frame)));
    VariableVariable:
        APMP_TAKE((numberStep<kVariable, kVariable>(*step, regs, pc, frame)));
    Read:
        APMP_TAKE(readStep(*step, regs, pc, frame));
    Write:
        APMP_TAKE(writeStep(*step, regs, pc, frame));
    Pass:
        APMP_TAKE(passStep(*step, regs, pc, frame));
    Test:
        APMP_TAKE(testStep(*step, regs, pc, frame));
    Lookup:
        APMP_TAKE(lookupStep(*step, regs, pc, frame));
    Find:
        APMP_TAKE(findStep(*step, regs, pc, frame));
    Declare:
        APMP_TAKE(declareStep(*step, regs, pc, frame));
    Renew:
        if (renew(*step)) frame = fastFrame();
        ++pc;
        APMP_TAKE(true);
    Method:
        switch (methodStep(*step, regs, pc, frame)) {
            case kDeclined:
                goto Missed;
            case kCall:
                goto Call;
            default:
                if (error_) return true;
                APMP_NEXT();
        }
    Call:
        if (context_.callsFromRuns >= kMostCallsFromRuns) goto General;
        if (!fits(*step, frame)) goto Missed;
        if (step->kind == APMPStep::Call && !regs[step->base].value) goto General;
        context_.instructionCount += step->counted;
        ++context_.callsFromRuns;
        took = step->kind == APMPStep::Call ? call(*step, regs, regs[step->reg])
                                            : callMethod(*step, regs, regs[step->reg]);
        --context_.callsFromRuns;
        if (!took) return true;
        if (step->then == APMPStep::None) {
            ++pc;
        } else {
            goOnFrom(*step, regs[step->reg], pc);
            if (error_) return true;
        }
        // The call may have changed the layout of scopes, against which the
        // run judges what its caches hold.
        frame = fastFrame();
        APMP_TAKE(true);
    Undefined:
        if (!fits(*step, frame)) goto Missed;
        context_.instructionCount += step->counted;
        if (!step->unread) regs[step->reg].value = APMPUndefined();
        // Undefined is false, and no control value to leave by.
        pc = step->landing                                   ? step->landing
             : (step->then & APMPStep::Branch) && step->flag ? step->target
                                                             : pc + 1;
        APMP_TAKE(true);
    Control:
        if (!fits(*step, frame)) goto Missed;
        context_.instructionCount += step->counted;
        regs[step->reg].value =
            step->flag ? APMPControlValue::breakValue() : APMPControlValue::continueValue();
        pc = step->landing;
        APMP_TAKE(true);
    Missed:
        // A step on other values than its fast form takes, or whose names
        // it has not found yet, goes on within the run as the general
        // dispatch would take it, rather than leaving it for one step.
        if (step->kind == APMPStep::Compute && fits(*step, frame)) {
            context_.instructionCount += step->counted;
            if (!computeAnyValues(*step, regs, pc)) return true;
            frame = fastFrame();
            APMP_NEXT();
        }
        if (step->misses < kMostMisses) ++step->misses;
    General:
        return pc != start;
#undef APMP_TAKE
#undef APMP_NEXT
    }

    __attribute__((always_inline)) bool lookupStep(const APMPStep& step, APMPEvaluated* regs,
                                                   std::uint32_t& pc, const FastFrame& frame) {
        if (!fits(step, frame)) return false;
        if (step.operands[0].kind == APMPOperand::Variable) {
            const Ref* held = heldVariable(step.operands[0], frame);
            if (!held) return false;
            take(*held, regs[step.base]);
        }
        context_.instructionCount += step.counted;
        pc = lookUpMethod(step, regs) ? pc + 1 : step.target;
        return true;
    }

    // A program's function found where the name was found before, as find
    // would find it; anything else is left to the general dispatch.
    __attribute__((always_inline)) bool findStep(const APMPStep& step, APMPEvaluated* regs,
                                                 std::uint32_t& pc, const FastFrame& frame) {
        if (!fits(step, frame)) return false;
        APMPPropertyMap::Slot* found;
        if (frame.bound && step.parameter) {
            found = frame.bound[step.parameter - 1];
        } else {
            if (!cached(step.statement->nameCache, step.findCache, frame, found)) return false;
        }
        if (!found) return false;
        const APMPRuntimeValue& function = *found->value;
        if (typeid(function) != typeid(APMPFunctionValue)) return false;
        context_.instructionCount += step.counted;
        regs[step.base].value = found->value;
        ++pc;
        return true;
    }

    // A declaration whose names are all the body's locals, held where the
    // run finds them.
    __attribute__((always_inline)) bool declareStep(const APMPStep& step, APMPEvaluated* regs,
                                                    std::uint32_t& pc, const FastFrame& frame) {
        if (!frame.bound || !fits(step, frame)) return false;
        for (std::uint32_t i = step.readsBegin; i < step.base; ++i)
            if (!code_.arguments[i].parameter) return false;
        context_.instructionCount += step.counted;
        for (std::uint32_t i = step.readsBegin; i < step.base; ++i)
            declare(code_.arguments[i], frame.bound);
        regs[step.reg].value = APMPUndefined();
        pc += declarationSteps(step.base - step.readsBegin);
        return true;
    }

    // Declares a name undefined: in its entry among `bound`, as a store
    // would, unless its declaration assigns it next and it holds a value
    // to be written in place; else in the scope.
    __attribute__((always_inline)) void declare(const APMPOperand& name,
                                                APMPPropertyMap::Slot* const* bound) {
        const Ref& undefined = APMPUndefined();
        if (!bound || !name.parameter) {
            scope_->addValue(undefined, *name.name);
            return;
        }
        Ref& held = bound[name.parameter - 1]->value;
        if (!name.assignedNext || !held) held = undefined;
    }

    // What a method step does: calls a built-in method that takes its
    // arguments as the registers hold them, taken whatever comes of it (an
    // error stops the run, which the machine then sees), or leaves the call
    // to be made as a call by name is made: of a program's function, or of
    // a built-in method given a list.
    enum MethodOutcome { kDeclined, kTaken, kCall };
    __attribute__((always_inline)) MethodOutcome methodStep(const APMPStep& step,
                                                            APMPEvaluated* regs,
                                                            std::uint32_t& pc,
                                                            const FastFrame& frame) {
        if (!fits(step, frame)) return kDeclined;
        APMPEvaluated* operands = regs + step.base;
        if (operands[2].number == kFunctionProperty) return kCall;
        const auto held = APMPBuiltinMethods::evaluated(static_cast<int>(operands[2].number));
        // Any other built-in one is given a list, as the general dispatch
        // gives it, and may call back into the program.
        if (!held) return kCall;
        context_.instructionCount += step.counted;
        context_.depth = base_ + step.level + 1;
        if (!callHeld(step, held, operands, regs[step.reg])) return kTaken;
        if (step.then == APMPStep::None)
            ++pc;
        else
            goOnFrom(step, regs[step.reg], pc);
        if (step.misses) step.misses = 0;
        return kTaken;
    }

    // Where the machine goes on after a step taken from a run of fast steps
    // as the general dispatch takes it, its value stored first, then branched
    // on or left by as the general dispatch goes on; `pc` stays where it was
    // on an error.
    __attribute__((noinline)) void goOnFrom(const APMPStep& step, APMPEvaluated& reg,
                                            std::uint32_t& pc) {
        if ((step.then & APMPStep::Store) && !assign(step, reg)) return;
        if (step.then & APMPStep::Branch) {
            const bool truth = truthOf(reg);
            if (!error_) pc = truth != step.flag ? step.target : pc + 1;
        } else if ((step.then & kExits) && reg.value &&
                   reg.value->kind() == APMPKind::Control) [[unlikely]] {
            pc = exitFor(step, reg);
        } else {
            ++pc;
        }
    }

    // A compute step's own action, its count charged: its value in its
    // register, or, for a truth only branched on, the truth in `truth`,
    // else -1. False on an error.
    __attribute__((always_inline)) bool computeStep(const APMPStep& step, APMPEvaluated* regs,
                                                    int& truth) {
        APMPEvaluated* operands = regs + step.base;
        APMPEvaluated& reg = regs[step.reg];
        if (step.access) return accessElement(step, operands, reg, truth);
        if (step.decide && step.spent && shortcuts_)
            return decideLent(step, operands, reg, truth);
        if (step.reads & 1) readLeaf(step.operands[0], operands[0]);
        if (step.reads & 2) readLeaf(step.operands[1], operands[1]);
        if (step.reads & 4) readLeaf(step.operands[2], operands[2]);
        return compute(step, operands, reg, truth);
    }

    // The same from a run of fast steps, with what follows it: false, `pc`
    // where it was, on an error.
    __attribute__((noinline)) bool computeAnyValues(const APMPStep& step, APMPEvaluated* regs,
                                                    std::uint32_t& pc) {
        int truth;
        if (!computeStep(step, regs, truth)) return false;
        if (truth >= 0) {
            pc = (truth != 0) != step.flag ? step.target : pc + 1;
            return true;
        }
        if (step.then == APMPStep::None) {
            ++pc;
            return true;
        }
        goOnFrom(step, regs[step.reg], pc);
        return !error_;
    }

    // A number operation whose operands all hold numbers, its evaluations
    // fitting before the next checkpoint, and whose result, if stored, goes
    // to an entry found before: taken at once, as the general dispatch
    // would take it. False, with nothing done, otherwise.
    // With the kinds of its two operands given, it looks only where they are.
    template <int First = kAnyKind, int Second = kAnyKind>
    __attribute__((always_inline)) bool numberStep(const APMPStep& step, APMPEvaluated* regs,
                                                   std::uint32_t& pc, const FastFrame& frame) {
        if (!fits(step, frame)) return false;
        double a, b = 0;
        const bool numbers =
            numberOperand<First>(step, 0, regs, a, frame) &&
            ((Second == kAnyKind && step.operandCount == 1) ||
             numberOperand<Second>(step, 1, regs, b, frame));
        if (!numbers &&
            !(step.strict ? strictOutcome(step, regs, a, frame) : textOrder(step, regs, a, frame)))
            return false;
        APMPPropertyMap::Slot* slot = nullptr;
        if ((step.then & APMPStep::Store) && !(slot = writable(step, frame))) return false;
        context_.instructionCount += step.counted;
        const double value = numbers ? chainValue(step.numberOp, a, b) : a;
        const bool truth = apmp_detail::isTruthOperation(step.numberOp);
        APMPEvaluated& reg = regs[step.reg];
        if (step.then & APMPStep::Branch) {
            if (!step.spent) {
                if (truth)
                    apmp_detail::setTruth(reg, value != 0);
                else
                    reg.setNumber(value);
            }
            // A comparison gives 1 or 0, never NaN.
            pc = (value != 0 && (truth || !std::isnan(value))) != step.flag ? step.target : pc + 1;
            return true;
        }
        if (truth) {
            apmp_detail::setTruth(reg, value != 0);
            if (slot) slot->value = reg.value;
        } else {
            reg.setNumber(value);
            if (slot) apmp_detail::storeNumber(slot->value, value);
        }
        ++pc;
        return true;
    }

    // What a step on numbers gives: the most common operations are told
    // apart by tests of their own, each predicted where its step is, before
    // the switch that every number step would otherwise share.
    __attribute__((always_inline)) static double chainValue(APMPNumberOp op, double a, double b) {
        if (op == APMPNumberOp::Add) return a + b;
        if (op == APMPNumberOp::Less) return a < b;
        if (op == APMPNumberOp::Subtract) return a - b;
        return apmp_detail::numberValue(op, a, b);
    }

    // A strict comparison's outcome, 1 or 0, when its operands are not both
    // numbers, as strict equality gives it.
    __attribute__((always_inline)) bool strictOutcome(const APMPStep& step,
                                                      const APMPEvaluated* regs, double& outcome,
                                                      const FastFrame& frame) {
        const APMPRuntimeValue* x;
        const APMPRuntimeValue* y;
        if (!operandValue(step, 0, regs, x, frame) || !operandValue(step, 1, regs, y, frame)) return false;
        const APMPKind kind = x ? x->kind() : APMPKind::Number;
        if (kind == APMPKind::Number && (!y || y->kind() == APMPKind::Number)) return false;
        // Neither is a number once their kinds agree.
        const bool same =
            kind == (y ? y->kind() : APMPKind::Number) && APMPStrictEquals(*x, *y, error_);
        outcome = same == (step.numberOp == APMPNumberOp::Equal) ? 1 : 0;
        return true;
    }

    // A comparison of order's outcome, 1 or 0, when its operands are both
    // texts, as ordering them gives it. Out of line, so that the steps on
    // numbers are laid out as they were without it.
    __attribute__((noinline)) bool textOrder(const APMPStep& step, const APMPEvaluated* regs,
                                             double& outcome, const FastFrame& frame) {
        const APMPNumberOp op = step.numberOp;
        if (op != APMPNumberOp::Less && op != APMPNumberOp::LessEqual &&
            op != APMPNumberOp::Greater && op != APMPNumberOp::GreaterEqual)
            return false;
        const APMPRuntimeValue* x;
        const APMPRuntimeValue* y;
        if (!operandValue(step, 0, regs, x, frame) || !operandValue(step, 1, regs, y, frame) ||
            !x || !y || x->kind() != APMPKind::String || y->kind() != APMPKind::String)
            return false;
        const int compared = APMPCompareTexts(static_cast<const APMPStringValue&>(*x).value,
                                              static_cast<const APMPStringValue&>(*y).value);
        outcome = op == APMPNumberOp::Less        ? compared < 0
                  : op == APMPNumberOp::LessEqual ? compared <= 0
                  : op == APMPNumberOp::Greater   ? compared > 0
                                                  : compared >= 0;
        return true;
    }

    // The text a step's key operand holds when it names a map's entry as a
    // short literal key would, looked up without a charge; null otherwise.
    __attribute__((always_inline)) const APMPString* shortKey(const APMPStep& step,
                                                              const APMPEvaluated* regs,
                                                              const FastFrame& frame) {
        const APMPRuntimeValue* key;
        if (!operandValue(step, 1, regs, key, frame) || !key || key->kind() != APMPKind::String)
            return nullptr;
        const APMPString& text = static_cast<const APMPStringValue&>(*key).value;
        return text.size() < kAPMPTextBlock ? &text : nullptr;
    }

    // Where an operand's value is held, null for a number held unboxed;
    // false when it cannot be found without a look-up.
    __attribute__((always_inline)) bool operandValue(const APMPStep& step, unsigned i,
                                                     const APMPEvaluated* regs,
                                                     const APMPRuntimeValue*& value,
                                                     const FastFrame& frame) {
        const APMPOperand& operand = step.operands[i];
        if (operand.kind == APMPOperand::Register) {
            value = regs[step.base + i].value.get();
            return true;
        }
        const Ref* held = heldLeaf(operand, frame);
        if (!held) return false;
        value = held->get();
        return true;
    }

    // An element read of an array by a whole number below its count, or of
    // a map by a short name, literal or held, its evaluations fitting before
    // the next checkpoint: a number taken, stored or branched on, a value of
    // another kind taken or stored, or lent to the read that follows.
    // False, with nothing done, otherwise.
    __attribute__((always_inline)) bool readStep(const APMPStep& step, APMPEvaluated* regs,
                                                 std::uint32_t& pc, const FastFrame& frame) {
        if (!fits(step, frame)) return false;
        const APMPRuntimeValue* container = containerOf(step, regs, frame);
        if (!container) return false;
        double number = 0;
        const Ref* element = nullptr;
        if (step.namesKey) {
            const APMPKind kind = container->kind();
            if (kind == APMPKind::Map) {
                element = static_cast<const APMPMapValue&>(*container).propertyMap.find(
                    textOf(*step.operands[1].literal));
                if (!element) element = &APMPUndefined();
                if (!step.lends && (*element)->kind() == APMPKind::Number) {
                    number = static_cast<const APMPNumberValue&>(**element).value;
                    element = nullptr;
                }
            } else if (!step.namesLength || step.lends) {
                return false;
            } else if (kind == APMPKind::Array) {
                // As the general reading gives an array's or a text's length.
                number = static_cast<double>(static_cast<const APMPArrayValue&>(*container).count());
            } else if (kind == APMPKind::String) {
                number = static_cast<double>(
                    static_cast<const APMPStringValue&>(*container).value.size());
            } else {
                return false;
            }
        } else if (container->kind() == APMPKind::String) {
            // A unit of a text below 256, a shared text that is not
            // counted; any other is left to the general reading, which
            // makes one.
            double index;
            if (step.lends || (step.then & APMPStep::Branch) ||
                !numberOperand(step, 1, regs, index, frame) ||
                !apmp_detail::textUnitAt(static_cast<const APMPStringValue&>(*container).value,
                                         index, number) ||
                number >= 256)
                return false;
            APMPPropertyMap::Slot* slot = nullptr;
            if ((step.then & APMPStep::Store) && !(slot = writable(step, frame))) return false;
            context_.instructionCount += step.counted;
            lent_ = nullptr;
            APMPEvaluated& reg = regs[step.reg];
            reg.value = APMPStringValue::make(APMPString(1, static_cast<char16_t>(number)));
            if (slot) slot->value = reg.value;
            ++pc;
            return true;
        } else if (container->kind() == APMPKind::Map) {
            const APMPString* name = shortKey(step, regs, frame);
            if (!name) return false;
            element = static_cast<const APMPMapValue&>(*container).propertyMap.find(*name);
            if (!element) element = &APMPUndefined();
            if (!step.lends && (*element)->kind() == APMPKind::Number) {
                number = static_cast<const APMPNumberValue&>(**element).value;
                element = nullptr;
            }
        } else {
            if (container->kind() != APMPKind::Array) return false;
            double index;
            if (!numberOperand(step, 1, regs, index, frame) ||
                !elementAt(static_cast<const APMPArrayValue&>(*container), index, element, number))
                return false;
        }
        APMPPropertyMap::Slot* slot = nullptr;
        if (element) {
            if (step.then & APMPStep::Branch) {
                // Only the truth is branched on, as for a number.
                bool truth;
                if (!valueTruth(**element, truth)) return false;
                context_.instructionCount += step.counted;
                lent_ = nullptr;
                pc = truth != step.flag ? step.target : pc + 1;
                return true;
            }
            if ((*element)->kind() == APMPKind::Control) return false;
            if ((step.then & APMPStep::Store) && !(slot = writable(step, frame))) return false;
            context_.instructionCount += step.counted;
            if (step.lends) {
                lent_ = element;
            } else {
                lent_ = nullptr;
                regs[step.reg].value = *element;
                if (slot) slot->value = *element;
            }
            ++pc;
            return true;
        }
        if ((step.then & APMPStep::Store) && !(slot = writable(step, frame))) return false;
        context_.instructionCount += step.counted;
        lent_ = nullptr;
        if (step.then & APMPStep::Branch) {
            pc = !(number == 0 || std::isnan(number)) != step.flag ? step.target : pc + 1;
            return true;
        }
        regs[step.reg].setNumber(number);
        if (slot) apmp_detail::storeNumber(slot->value, number);
        ++pc;
        return true;
    }

    // The container an element step reads or writes: lent by the read before
    // it, held by its variable or in its register; null when it is none of
    // these or cannot be found without a look-up.
    __attribute__((always_inline)) APMPRuntimeValue* containerOf(const APMPStep& step,
                                                                 const APMPEvaluated* regs,
                                                                 const FastFrame& frame) {
        const Ref* held = lent_;
        if (step.reads & 1 && !(held = heldLeaf(step.operands[0], frame))) return nullptr;
        return held ? held->get() : regs[step.base].value.get();
    }

    // A load of a literal, a variable or a register, stored or kept, a
    // step that only counts and stores its register's value or branches on
    // its number or truth, or the negation of that number or truth, stored or branched on: taken
    // when its evaluations fit before the next checkpoint and what it
    // passes on is no control value. False, with nothing done, otherwise.
    __attribute__((always_inline)) bool passStep(const APMPStep& step, APMPEvaluated* regs,
                                                 std::uint32_t& pc, const FastFrame& frame) {
        if (!fits(step, frame)) return false;
        APMPEvaluated& reg = regs[step.reg];
        if (step.kind == APMPStep::Not) {
            bool truth;
            if (step.operandCount) {
                const Ref* held = heldVariable(step.operands[0], frame);
                if (!held || !valueTruth(**held, truth)) return false;
            } else if (!heldTruth(reg, truth)) {
                return false;
            }
            APMPPropertyMap::Slot* slot = nullptr;
            if ((step.then & APMPStep::Store) && !(slot = writable(step, frame))) return false;
            context_.instructionCount += step.counted;
            apmp_detail::setTruth(reg, !truth);
            if (slot) slot->value = reg.value;
            pc = (step.then & APMPStep::Branch) && !truth != step.flag ? step.target : pc + 1;
            return true;
        }
        if (step.kind == APMPStep::Nop) {
            std::uint32_t next = pc + 1;
            if (step.then & APMPStep::Branch) {
                bool truth;
                if (!heldTruth(reg, truth)) return false;
                if (truth != step.flag) next = step.target;
            } else if ((step.then & kExits) && reg.value &&
                       reg.value->kind() == APMPKind::Control) {
                return false;
            }
            APMPPropertyMap::Slot* slot = nullptr;
            if ((step.then & APMPStep::Store) && !(slot = writable(step, frame))) return false;
            context_.instructionCount += step.counted;
            if (slot) apmp_detail::storeEvaluated(slot->value, reg);
            pc = next;
            return true;
        }
        const APMPOperand& source = step.operands[0];
        APMPPropertyMap::Slot* slot = nullptr;
        if ((step.then & APMPStep::Store) && !(slot = writable(step, frame))) return false;
        if (source.kind == APMPOperand::Register) {
            APMPEvaluated& from = regs[source.reg];
            if ((step.then & kExits) && from.value && from.value->kind() == APMPKind::Control)
                return false;
            context_.instructionCount += step.counted;
            if (&from != &reg) reg = std::move(from);
        } else {
            const Ref* held = heldLeaf(source, frame);
            if (!held || ((step.then & kExits) && (*held)->kind() == APMPKind::Control))
                return false;
            context_.instructionCount += step.counted;
            if (step.unread) {
                if ((*held)->kind() == APMPKind::Number)
                    apmp_detail::storeNumber(slot->value,
                                             static_cast<const APMPNumberValue&>(**held).value);
                else
                    slot->value = *held;
                ++pc;
                return true;
            }
            take(*held, reg);
        }
        if (slot) apmp_detail::storeEvaluated(slot->value, reg);
        ++pc;
        return true;
    }

    // A load whose value a branch tests, stored or kept: taken when its
    // evaluations fit before the next checkpoint and the value is a number
    // or a truth. False, with nothing done, otherwise.
    __attribute__((always_inline)) bool testStep(const APMPStep& step, APMPEvaluated* regs,
                                                 std::uint32_t& pc, const FastFrame& frame) {
        if (!fits(step, frame)) return false;
        APMPEvaluated& reg = regs[step.reg];
        const APMPOperand& source = step.operands[0];
        bool truth;
        APMPPropertyMap::Slot* slot = nullptr;
        if ((step.then & APMPStep::Store) && !(slot = writable(step, frame))) return false;
        if (source.kind == APMPOperand::Register) {
            APMPEvaluated& from = regs[source.reg];
            if (!heldTruth(from, truth)) return false;
            context_.instructionCount += step.counted;
            if (&from != &reg) reg = std::move(from);
        } else {
            const Ref* held = heldLeaf(source, frame);
            if (!held || !valueTruth(**held, truth)) return false;
            context_.instructionCount += step.counted;
            // What no step reads is not copied.
            if (!step.spent || slot) take(*held, reg);
        }
        if (slot) apmp_detail::storeEvaluated(slot->value, reg);
        pc = truth != step.flag ? step.target : pc + 1;
        return true;
    }

    // The truth of a number, a truth value, undefined or null a register
    // holds; false for any other value, whose truth the general path takes.
    __attribute__((always_inline)) static bool heldTruth(const APMPEvaluated& reg, bool& truth) {
        if (!reg.value) {
            truth = !(reg.number == 0 || std::isnan(reg.number));
            return true;
        }
        return valueTruth(*reg.value, truth);
    }
    __attribute__((always_inline)) static bool valueTruth(const APMPRuntimeValue& value,
                                                          bool& truth) {
        switch (value.kind()) {
            case APMPKind::Number: {
                const double number = static_cast<const APMPNumberValue&>(value).value;
                truth = !(number == 0 || std::isnan(number));
                return true;
            }
            case APMPKind::Boolean:
                truth = static_cast<const APMPBooleanValue&>(value).value;
                return true;
            case APMPKind::Undefined:
            case APMPKind::Null:
                truth = false;
                return true;
            default:
                return false;
        }
    }

    static const APMPRuntimeValue* trueValue() {
        return APMPBool(true).get();
    }
    static const APMPRuntimeValue* falseValue() {
        return APMPBool(false).get();
    }

    // An element write of an array by a whole number below its count, or of
    // a map's entry by a short name, its evaluations fitting before the next
    // checkpoint: the element replaced,
    // a number held unboxed, and the value kept as the write's. False,
    // with nothing done, otherwise.
    __attribute__((always_inline)) bool writeStep(const APMPStep& step, APMPEvaluated* regs,
                                                  std::uint32_t& pc, const FastFrame& frame) {
        if (!fits(step, frame)) return false;
        APMPRuntimeValue* container = containerOf(step, regs, frame);
        if (!container) return false;
        // Where the value goes: an element of an array within its count, or
        // a map's entry by a short name, made when it has none yet, as the
        // general writing finds them; anything else is left to it.
        APMPArrayValue* array = nullptr;
        std::size_t i = 0;
        APMPPropertyMap* table = nullptr;
        const APMPString* name = nullptr;
        APMPPropertyMap::Slot* entry = nullptr;
        if (step.namesKey || container->kind() == APMPKind::Map) {
            if (container->kind() != APMPKind::Map) return false;
            name = step.namesKey ? &textOf(*step.operands[1].literal) : shortKey(step, regs, frame);
            table = &static_cast<APMPMapValue&>(*container).propertyMap;
            if (!name || table->isImmutable()) return false;
            entry = table->findSlot(*name);
            if (entry && entry->immutable) return false;
        } else {
            if (container->kind() != APMPKind::Array) return false;
            double index;
            if (!numberOperand(step, 1, regs, index, frame)) return false;
            array = static_cast<APMPArrayValue*>(container);
            if (!APMPArrayValue::indexes(index) || !(index < static_cast<double>(array->count())))
                return false;
            i = static_cast<std::size_t>(index);
        }
        auto put = [&](const Ref& value) __attribute__((always_inline)) {
            if (array)
                array->replaceElement(i, value);
            else if (entry)
                entry->value = value;
            else
                table->setValue(value, *name);
        };
        const APMPOperand& source = step.operands[2];
        APMPEvaluated& reg = regs[step.reg];
        const Ref* value = nullptr;
        double number = 0;
        if (source.kind == APMPOperand::Literal) {
            if ((*source.literal)->kind() == APMPKind::Number)
                number = step.numbers[2];
            else
                value = source.literal;
        } else if (source.kind == APMPOperand::Variable) {
            // A name may hold a break a program left in it: the write stores
            // it and leaves by it as the general writing does.
            const Ref* variable = heldLeaf(source, frame);
            if (!variable || (*variable)->kind() == APMPKind::Control) return false;
            if ((*variable)->kind() == APMPKind::Number)
                number = static_cast<const APMPNumberValue&>(**variable).value;
            else
                value = variable;
        } else {
            APMPEvaluated& computed = regs[step.base + 2];
            if (computed.value) {
                if (computed.value->kind() == APMPKind::Control) return false;
                context_.instructionCount += step.counted;
                lent_ = nullptr;
                put(computed.value);
                if (&reg != &computed) reg = std::move(computed);
                ++pc;
                return true;
            }
            number = computed.number;
        }
        context_.instructionCount += step.counted;
        lent_ = nullptr;
        if (value) {
            put(*value);
            reg.value = *value;
        } else {
            if (array)
                array->replaceNumber(i, number);
            else if (entry && apmp_detail::ownsNumber(entry->value))
                static_cast<APMPNumberValue&>(*entry->value).value = number;
            else
                put(APMPNumberValue::make(number));
            reg.setNumber(number);
        }
        ++pc;
        return true;
    }

    template <int Kind = kAnyKind>
    __attribute__((always_inline)) bool numberOperand(const APMPStep& step, unsigned i,
                                                      const APMPEvaluated* regs, double& number,
                                                      const FastFrame& frame) {
        const APMPOperand& operand = step.operands[i];
        if constexpr (Kind == kLiteral) {
            number = step.numbers[i];
            return true;
        }
        if (Kind == kAnyKind && operand.kind == APMPOperand::Literal) {
            number = step.numbers[i];
            return (step.literalNumbers >> i) & 1;
        }
        if (Kind == kRegister || (Kind == kAnyKind && operand.kind == APMPOperand::Register)) {
            const APMPEvaluated& held = regs[step.base + i];
            if (!held.isNumber()) return false;
            number = held.numeric();
            return true;
        }
        const Ref* held = Kind == kVariable ? heldVariable(operand, frame) : heldLeaf(operand, frame);
        if (!held || (*held)->kind() != APMPKind::Number) return false;
        number = static_cast<const APMPNumberValue&>(**held).value;
        return true;
    }

    // The entry a store of `step` writes when it was found before, as
    // assign would write it; null otherwise.
    __attribute__((always_inline)) static APMPPropertyMap::Slot* writable(
        const APMPStep& step, const FastFrame& frame) {
        if (frame.bound && step.parameter) return frame.bound[step.parameter - 1];
        APMPPropertyMap::Slot* slot;
        return cached(step.cache, step.storeCache, frame, slot) ? slot : nullptr;
    }

    // The entry a name was found at before, as seen from where the run
    // looks names up: in the step's cache, else, for a name of a function's
    // body, in the running function's own. False when neither holds it.
    __attribute__((always_inline)) static bool cached(const APMPNameCache& cache,
                                                      std::uint16_t own, const FastFrame& frame,
                                                      APMPPropertyMap::Slot*& slot) {
        if (cache.stamp == frame.stamp) [[likely]] {
            slot = cache.slot;
            return true;
        }
        return own && keptCache(own, frame, slot);
    }
    __attribute__((always_inline)) static bool keptCache(std::uint16_t own,
                                                          const FastFrame& frame,
                                                          APMPPropertyMap::Slot*& slot) {
        const APMPNameCache& kept = frame.own[own - 1];
        slot = kept.slot;
        return kept.stamp == frame.stamp;
    }

    // Reads the element a place reading an array by a number reads
    // (kElementHandler) into its register; false, with nothing done, when
    // the array or the index is not at hand.
    __attribute__((noinline)) bool readHere(const APMPNumberLoop& loop,
                                            const APMPNumberLoop::Place& place, std::uint32_t at,
                                            const double* values, APMPEvaluated* regs) {
        const APMPStep& step = code_.steps[loop.begin + at];
        const Ref* container = known(step.operands[0]);
        if (!container || (*container)->kind() != APMPKind::Array) return false;
        double index;
        if (place.from[1] == 0) {
            index = values[place.operand[1]];
        } else if (place.from[1] == 2) {
            const APMPEvaluated& held = regs[step.base + 1];
            if (!held.isNumber()) return false;
            index = held.numeric();
        } else {
            const Ref* held = known(step.operands[1]);
            if (!held || (*held)->kind() != APMPKind::Number) return false;
            index = static_cast<const APMPNumberValue&>(**held).value;
        }
        const Ref* element;
        double number;
        if (!elementAt(static_cast<const APMPArrayValue&>(**container), index, element, number))
            return false;
        if (element)
            regs[step.reg].value = *element;
        else
            regs[step.reg].setNumber(number);
        return true;
    }

    // An array's element at a number: below the count as the array holds
    // it, past the end of a whole index undefined; false for any other.
    __attribute__((always_inline)) static bool elementAt(const APMPArrayValue& array, double index,
                                                         const Ref*& element, double& number) {
        if (array.readBelowCount(index, element, number)) return true;
        if (!APMPArrayValue::indexes(index)) return false;
        element = &APMPUndefined();
        return true;
    }

    // The truth of a place comparing values for sameness (kSameHandler),
    // or -1 for texts long enough to charge for comparing.
    __attribute__((noinline)) int sameAt(const APMPNumberLoop& loop,
                                         const APMPNumberLoop::Place& place, std::uint32_t at,
                                         const double* values, const APMPEvaluated* regs) {
        const APMPStep& step = code_.steps[loop.begin + at];
        const APMPRuntimeValue* operand[2];
        double number[2];
        for (int i = 0; i < 2; ++i) {
            number[i] = 0;
            if (place.from[i] == 0) {
                const double held = values[place.operand[i]];
                operand[i] = heldUndefined(held) ? APMPUndefined().get() : nullptr;
                number[i] = held;
            } else if (place.from[i] == 1) {
                operand[i] = step.operands[i].literal->get();
            } else {
                operand[i] = regs[step.base + i].value.get();
                number[i] = regs[step.base + i].number;
            }
        }
        if (operand[0] && operand[1] && operand[0]->kind() == APMPKind::String &&
            operand[1]->kind() == APMPKind::String) {
            const std::size_t size = static_cast<const APMPStringValue&>(*operand[0]).value.size();
            if (size >= kAPMPTextBlock &&
                size == static_cast<const APMPStringValue&>(*operand[1]).value.size())
                return -1;
        }
        return APMPSame(operand[0], number[0], operand[1], number[1], error_) ==
               (step.numberOp == APMPNumberOp::Equal);
    }

    // A compute step on its operands, read already: its value in `reg`, or,
    // for a truth only branched on, the truth in `truth`, else -1. False on
    // error.
    __attribute__((always_inline)) bool compute(const APMPStep& step, APMPEvaluated* operands,
                                                APMPEvaluated& reg, int& truth) {
        truth = -1;
        if (step.numberOp != APMPNumberOp::None && operands[0].isNumber() &&
            (step.operandCount == 1 || operands[1].isNumber())) {
            double a = operands[0].numeric();
            double b = step.operandCount == 1 ? 0 : operands[1].numeric();
            if (step.spent) {
                // Branched on as the truth of the number would be.
                double value = apmp_detail::numberValue(step.numberOp, a, b);
                truth = !(value == 0 || std::isnan(value));
                return true;
            }
            apmp_detail::numberOperation(step.numberOp, a, b, reg);
            return true;
        }
        context_.depth = base_ + step.level + 1;
        // Without shortcuts the truth is made and branched on, which the
        // comparison of runs relies on.
        if (step.spent && step.decide && shortcuts_) {
            truth = step.decide(operands, error_);
            return truth >= 0;
        }
        if (step.appends && appendsInPlace(step, operands, reg)) return !error_;
        return step.compute(operands, error_, reg);
    }

    // Where a control value leaves a list or a loop body.
    static std::uint32_t exitFor(const APMPStep& step, const APMPEvaluated& reg) {
        if (step.then & APMPStep::ListExit) return step.target;
        APMPControlType type = static_cast<const APMPControlValue&>(*reg.value).type;
        if (step.then & APMPStep::SwitchExit)
            return type == APMPControlType::Break ? step.breakTarget : step.target;
        switch (type) {
            case APMPControlType::Continue:
                return step.target;
            case APMPControlType::Break:
                return step.breakTarget;
            default:
                return step.returnTarget;
        }
    }

    bool fail() {
        context_.depth = base_;
        return false;
    }

    // The evaluations counted and the levels checked before a step: in one
    // addition when they fit, which every step asks first.
    __attribute__((always_inline)) bool enter(const APMPStep& step) {
        if (shortcuts_ && fits(step)) {
            context_.instructionCount += step.counted;
            return true;
        }
        return enterOneByOne(step);
    }

    // Whether the evaluations counted and the levels checked before a step
    // fit before the next checkpoint and below the depth limit; in a run of
    // fast steps, which starts only where every step's levels fit, only the
    // count is checked.
    __attribute__((always_inline)) bool fits(const APMPStep& step) const {
        return context_.instructionCount + step.counted <= context_.checkpoint &&
               base_ + step.deepest < context_.depthLimit;
    }
    __attribute__((always_inline)) bool fits(const APMPStep& step, const FastFrame&) const {
        return context_.instructionCount + step.counted <= context_.checkpoint;
    }

    __attribute__((noinline)) bool enterOneByOne(const APMPStep& step) {
        for (std::uint32_t i = step.eventsBegin; i < step.eventsEnd; ++i) {
            std::int16_t event = code_.events[i];
            if (event < 0) {
                if (!context_.countEvaluation(error_)) return false;
            } else if (base_ + event >= context_.depthLimit) {
                APMPSetError(error_, kAPMPErrorDepthLimit);
                return false;
            }
        }
        return true;
    }

    __attribute__((always_inline)) void read(const APMPOperand& operand, APMPEvaluated* regs,
                                             APMPEvaluated& into) {
        if (operand.kind == APMPOperand::Register)
            into = std::move(regs[operand.reg]);
        else
            readLeaf(operand, into);
    }

    // Where an operand that is not a register is held when no look-up is
    // needed to find it, as leaf finds it; null otherwise. A look-up may
    // charge work, which a fast step must not do before it knows it runs.
    __attribute__((always_inline)) static const Ref* heldLeaf(const APMPOperand& operand,
                                                           const FastFrame& frame) {
        if (operand.kind == APMPOperand::Literal) return operand.literal;
        return heldVariable(operand, frame);
    }
    __attribute__((always_inline)) static const Ref* heldVariable(const APMPOperand& operand,
                                                               const FastFrame& frame) {
        APMPPropertyMap::Slot* slot;
        if (frame.bound && operand.parameter) {
            slot = frame.bound[operand.parameter - 1];
        } else {
            if (!cached(operand.cache, operand.ownCache, frame, slot)) return nullptr;
        }
        return slot ? &slot->value : &APMPUndefined();
    }

    // Where an operand that is not a register is held: a literal or a
    // variable.
    __attribute__((always_inline)) const Ref& leaf(const APMPOperand& operand) {
        if (const Ref* held = known(operand)) return *held;
        APMPPropertyMap::Slot* slot =
            entry(operand.parameter, operand.cache, operand.ownCache, *operand.name);
        return slot ? slot->value : APMPUndefined();
    }
    // Where an operand that is not a register is held when no look-up, which
    // may charge, is needed to find it; null otherwise.
    __attribute__((always_inline)) const Ref* known(const APMPOperand& operand) {
        if (operand.kind == APMPOperand::Literal) return operand.literal;
        // Outside a call, where the name was found last time, as findName
        // would answer.
        const APMPNameCache& cache = operand.cache;
        APMPPropertyMap::Slot* slot;
        const std::uint64_t epoch = APMPScopeLayoutEpoch();
        const bool boundHolds = bound_ && epoch == epoch_;
        if (boundHolds && operand.parameter)
            slot = bound_[operand.parameter - 1];  // as entry() answers, without the call
        else if (!(boundHolds && shared_) && cache.stamp == scope_->stamp(epoch))
            slot = cache.slot;
        else
            return nullptr;
        return slot ? &slot->value : &APMPUndefined();
    }

    __attribute__((always_inline)) void readLeaf(const APMPOperand& operand, APMPEvaluated& into) {
        take(leaf(operand), into);
    }

    // A comparison only branched on, its texts looked at where they are
    // held, uncounted: it keeps neither operand, and comparing numbers or
    // texts runs no program code that could drop them meanwhile. Any other
    // value is copied, as comparing it may.
    __attribute__((always_inline)) bool decideLent(const APMPStep& step, APMPEvaluated* operands,
                                                   APMPEvaluated& reg, int& truth) {
        unsigned lent = 0;
        if (step.reads & 1) lent |= lendLeaf(step.operands[0], operands[0]);
        if (step.reads & 2) lent |= lendLeaf(step.operands[1], operands[1]) << 1;
        if (step.reads & 4) lent |= lendLeaf(step.operands[2], operands[2]) << 2;
        // Neither a number operation branched on nor a decision writes `reg`.
        bool decided = compute(step, operands, reg, truth);
        if (lent) {
            if (lent & 1) operands[0].value.reset();
            if (lent & 2) operands[1].value.reset();
            if (lent & 4) operands[2].value.reset();
        }
        return decided;
    }

    // Reads a leaf as `take` does, a text lent instead of copied: 1 then.
    __attribute__((always_inline)) unsigned lendLeaf(const APMPOperand& operand,
                                                     APMPEvaluated& into) {
        const Ref& held = leaf(operand);
        APMPKind kind = held->kind();
        if (kind == APMPKind::Number) {
            into.setNumber(static_cast<const APMPNumberValue&>(*held).value);
            return 0;
        }
        if (kind == APMPKind::String) {
            into.value = Ref(Ref(), held.get());
            return 1;
        }
        into.value = held;
        return 0;
    }

    // A held value as an operand: a number unboxed, any other value copied.
    __attribute__((always_inline)) static void take(const Ref& held, APMPEvaluated& into) {
        if (held->kind() == APMPKind::Number)
            into.setNumber(static_cast<const APMPNumberValue&>(*held).value);
        else
            into.value = held;
    }

    // An element read or write (APMPStep::access), its container looked at
    // where its variable, or the read before, holds it; copied only for the
    // general reading or writing, which may keep it. A read whose truth is
    // only branched on gives the truth in `truth`.
    bool accessElement(const APMPStep& step, APMPEvaluated* operands, APMPEvaluated& reg,
                       int& truth) {
        truth = -1;
        const Ref* held = (step.reads & 1) ? &leaf(step.operands[0]) : lent_;
        lent_ = nullptr;
        APMPRuntimeValue* container = held ? held->get() : operands[0].value.get();
        // A key that is a literal or a variable is looked at where it is
        // held, and copied only for the general reading or writing.
        const Ref* keyHeld = (step.reads & 2) ? &leaf(step.operands[1]) : nullptr;
        apmp_detail::APMPKey key = keyHeld ? apmp_detail::APMPKey(**keyHeld)
                                           : apmp_detail::APMPKey(operands[1]);
        auto general = [&] {
            if (held) take(*held, operands[0]);
            if (keyHeld) take(*keyHeld, operands[1]);
            return compute(step, operands, reg, truth);
        };
        if (step.reads & 4) readLeaf(step.operands[2], operands[2]);
        if (step.access == kWriteAccess) {
            if (!apmp_detail::writeElement(container, key, operands[2], error_)) return general();
            if (error_) return false;
            reg = std::move(operands[2]);
            return true;
        }
        double number;
        const Ref* element;
        int found = apmp_detail::findElement(container, key, number, element);
        if (!found) return general();
        const bool branched = step.spent && step.then == APMPStep::Branch && shortcuts_;
        if (found == 3) {
            // A text of one unit, which is true; a next read reads it from
            // the register.
            if (branched)
                truth = 1;
            else
                reg.value = APMPStringValue::make(APMPString(1, static_cast<char16_t>(number)));
            return true;
        }
        if (found == 1) {
            if (branched)
                truth = truthOfNumber(number);
            else
                reg.setNumber(number);
            return true;
        }
        if (step.lends) {
            lent_ = element;
            return true;
        }
        if (!branched) {
            take(*element, reg);
            return true;
        }
        if ((*element)->kind() == APMPKind::Number)
            truth = truthOfNumber(static_cast<const APMPNumberValue&>(**element).value);
        else
            truth = (*element)->booleanValueOrError(error_);
        return !error_;
    }

    // The function a call names, resolved once per scope layout like a
    // variable read, held in the base register while its arguments and its
    // body run: either may assign the name. A native function is given the
    // arguments unevaluated and answers into `reg`, as does a name that is
    // not a function, leaving the base register empty.
    bool find(const APMPStep& step, APMPEvaluated* regs, APMPEvaluated& reg) {
        const APMPStatementValue& statement = *step.statement;
        APMPPropertyMap::Slot* found =
            entry(step.parameter, statement.nameCache, step.findCache, statement.functionName);
        APMPValueRef& held = regs[step.base].value;
        if (!found || found->value->kind() != APMPKind::Function) {
            held.reset();
            reg.value = APMPUndefined();
            return true;
        }
        auto& function = static_cast<APMPFunctionValue&>(*found->value);
        if (typeid(function) == typeid(APMPFunctionValue)) {
            held = found->value;
            return true;
        }
        held.reset();
        Ref native = found->value;
        context_.depth = base_ + step.level + 1;
        reg.value = function.invokeWithArguments(statement.arguments, scope_, error_);
        return !error_;
    }

    // The entry a name names. While a call's scope holds just its
    // parameters and no scope's names change, a parameter's is where the call
    // bound it and any other name's is found from the defining scope, the
    // same for every call.
    APMPPropertyMap::Slot* entry(std::uint8_t parameter, APMPNameCache& cache,
                                 std::uint16_t own, const APMPString& name) {
        APMPScope* from = scope_.get();
        if (bound_ && APMPScopeLayoutEpoch() == epoch_) {
            if (parameter) return bound_[parameter - 1];
            if (shared_) from = shared_;
        }
        return findCached(cache, own, name, *from);
    }

    // Finds `name` from `from` by `cache`, the step's or the loop's, as a
    // run of fast steps looks at it first; where that misses, by the running
    // function's own cache `own` of it, if it keeps one, copied to `cache`.
    APMPPropertyMap::Slot* findCached(APMPNameCache& cache, std::uint16_t own,
                                      const APMPString& name, APMPScope& from) {
        if (!own || cache.stamp == from.stamp(APMPScopeLayoutEpoch()))
            return apmp_detail::findName(cache, name, from);
        APMPPropertyMap::Slot* slot = apmp_detail::findName(caches_[own - 1], name, from);
        cache = caches_[own - 1];
        return slot;
    }

    // Assigns `name` as assignName does, as findCached finds it.
    template <class Store>
    __attribute__((always_inline)) bool assignCached(APMPNameCache& cache, std::uint16_t own,
                                                     const APMPString& name, APMPScope& from,
                                                     Store store) {
        const bool kept = own && !(cache.slot && cache.stamp == from.stamp(APMPScopeLayoutEpoch()));
        APMPNameCache& used = kept ? caches_[own - 1] : cache;
        const bool assigned = apmp_detail::assignName(name, from, used, store);
        if (kept) cache = used;
        return assigned;
    }

    // Assigns a name as assignName does, by the step's cache or, for a name
    // of a function's body, by the running function's own, copied to the
    // step's, which a run of fast steps looks at first.
    template <class Store>
    __attribute__((always_inline)) bool assignKept(const APMPStep& step, APMPScope& from, Store store) {
        return assignCached(step.cache, step.storeCache, *step.name, from, store);
    }

    __attribute__((always_inline)) bool assign(const APMPStep& step, const APMPEvaluated& value) {
        auto store = [&](Ref& held) { apmp_detail::storeEvaluated(held, value); };
        // A call's scope holding just its parameters is neither frozen nor
        // holds them immutable.
        APMPScope* from = scope_.get();
        if (bound_ && APMPScopeLayoutEpoch() == epoch_) {
            if (step.parameter) {
                store(bound_[step.parameter - 1]->value);
                return true;
            }
            if (shared_) from = shared_;
        }
        if (assignKept(step, *from, store)) return true;
        APMPSetError(error_, kAPMPErrorUndeclared);
        return false;
    }

    // A text sum stored into the variable its text came from, when that
    // variable is the only other holder of the text: appended in place.
    bool appendsInPlace(const APMPStep& step, APMPEvaluated* operands, APMPEvaluated& reg) {
        const Ref& text = operands[0].value;
        if (!text || text.use_count() != 2) return false;
        Ref* target = nullptr;
        if (!assignKept(step, *scope_, [&](Ref& held) { target = &held; }) ||
            !target || *target != text)
            return false;
        if (!apmp_detail::appendInPlace(operands, error_)) return false;
        reg.value = text;
        return true;
    }

    bool truthOf(const APMPEvaluated& value) {
        if (value.value.get() == trueValue()) return true;
        if (value.value.get() == falseValue()) return false;
        if (value.value) return value.value->booleanValueOrError(error_);
        return !(value.number == 0 || std::isnan(value.number));
    }

    const APMPCode& code_;
    const APMPScopeRef& scope_;
    APMPRunContext& context_;
    APMPErrorSlot& error_;
    int base_;
    bool shortcuts_;
    APMPScopeRef* own_ = nullptr;  // a for loop's scope, which its steps renew
    std::uint32_t left_ = 0;       // where the steps of a for loop's scope ended
    APMPPropertyMap::Slot* const* bound_ = nullptr;
    std::uint64_t epoch_ = 0;
    APMPScope* shared_ = nullptr;  // the scope a call's scope was made in
    Machine* outer_ = nullptr;     // the machine an inner one runs steps of
    APMPNameCache* caches_;        // the running function's own (APMPCode::ownCaches)
    // What an element read lent the next step, which it runs at once.
    const Ref* lent_ = nullptr;
    // Whether a loop on numbers declined since a variable held a value other
    // than a number or undefined.
    // What the machines of one run keep between steps, made when first
    // needed; the outermost holds it.
    struct Kept {
        explicit Kept(std::size_t registers) : lists(registers) {}
        // The elements kept for a register.
        std::vector<std::optional<List>> lists;
        // The scopes kept for loops and blocks, unless a call keeps them.
        APMPKeptScopes scopes;
    };
    Kept& kept() {
        if (outer_) return outer_->kept();
        if (!kept_) kept_ = std::make_unique<Kept>(code_.registers);
        return *kept_;
    }
    Machine& root() {
        Machine* root = this;
        while (root->outer_) root = root->outer_;
        return *root;
    }
    std::unique_ptr<Kept> kept_;
    // The scopes blocks that declare names first, and for loops, ran in
    // last (see runInScope): a function's, kept with its call's scope for
    // its next call, else the run's own.
    APMPKeptScopes* keptScope_ = nullptr;
    APMPKeptScopes& keptScopes() {
        Machine& root = this->root();
        return root.keptScope_ ? *root.keptScope_ : root.kept().scopes;
    }
};

}  // namespace

void APMPEvaluator::setShortcutsEnabled(bool enabled) {
    gShortcuts.store(enabled, std::memory_order_relaxed);
}

namespace {

bool runCode(const APMPCode& code, const APMPScopeRef& scope, APMPErrorSlot& error,
             APMPEvaluated& result, APMPPropertyMap::Slot* const* bound = nullptr,
             APMPNameCache* caches = nullptr, APMPKeptScopes* kept = nullptr) {
    apmp_detail::CurrentContext current(scope->context());
    constexpr std::size_t kLocal = 16;
    if (code.registers <= kLocal) {
        // Only the registers the code uses are made.
        alignas(APMPEvaluated) unsigned char storage[kLocal * sizeof(APMPEvaluated)];
        auto* regs = reinterpret_cast<APMPEvaluated*>(storage);
        std::uninitialized_default_construct_n(regs, code.registers);
        bool ran = Machine(code, scope, error, bound, caches, kept).run(regs);
        if (ran) result = std::move(regs[0]);
        std::destroy_n(regs, code.registers);
        return ran;
    }
    // More registers are held for every level a recursion reaches: they
    // count against the memory bound, refused before they are made.
    APMPHeldBytes held;
    if (!held.charge(static_cast<std::int64_t>(code.registers * sizeof(APMPEvaluated)), error))
        return false;
    std::vector<APMPEvaluated> regs(code.registers);
    if (!Machine(code, scope, error, bound, caches, kept).run(regs.data())) return false;
    result = std::move(regs[0]);
    return true;
}

}  // namespace

bool apmp_detail::runFunctionBody(const APMPCode& code, const APMPScopeRef& scope,
                                  APMPPropertyMap::Slot* const* bound, APMPNameCache* caches,
                                  APMPKeptScopes& kept, APMPErrorSlot& error,
                                  APMPEvaluated& result) {
    return runCode(code, scope, error, result, bound, caches, &kept);
}

bool apmp_detail::runCompiled(const APMPStatementValue& statement, const APMPScopeRef& scope,
                              APMPErrorSlot& error, APMPEvaluated& result) {
    if (!statement.code) statement.code = compileStatement(statement);
    return runCode(*statement.code, scope, error, result);
}
