// Statements compiled once, on their first run, into steps over registers.
// A step carries the evaluations its leaves count (literals, variable reads)
// and the nesting levels they check; when all of them fit before the next
// checkpoint and below the depth limit they are taken in one addition,
// otherwise one by one, so counts, stops and errors fall where evaluating
// the statement tree would put them.

#include "services/script/APMPCode.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <typeinfo>
#include <unordered_set>
#include <vector>

#include "services/script/APMPCollectionCommands.h"
#include "services/script/APMPEvaluation.h"

namespace {

using Ref = APMPValueRef;
using List = APMPValueList;

const APMPString& textOf(const Ref& value) {
    return static_cast<const APMPStringValue&>(*value).value;
}

bool isStatement(const Ref& value, const char16_t* command) {
    if (value->kind() != APMPKind::Statement) return false;
    const auto& statement = static_cast<const APMPStatementValue&>(*value);
    return statement.command && statement.functionName == command;
}

}  // namespace

// Where an operand comes from.
// Its fields in the order a step reads them, those every read needs first.
struct APMPOperand {
    enum Kind : std::uint8_t { Register, Literal, Variable };
    Kind kind = Register;
    std::uint8_t parameter = 0;  // 1 + the parameter of the function it names
    // In a function's body, 1 + its name's cache among the function's own.
    std::uint16_t ownCache = 0;
    std::uint32_t reg = 0;
    const Ref* literal = nullptr;
    mutable APMPNameCache cache;
    const APMPString* name = nullptr;
    // A name a declaration leaves as the call bound it, for the statement
    // after it assigns it a number at once.
    bool assignedNext = false;
};

struct APMPStep {
    enum Kind : std::uint8_t {
        Load,          // reg <- operand a
        Compute,       // reg <- compute(operands)
        Jump,          // go to target
        Not,           // reg <- !truth(reg), or of the variable operand a names
        Control,       // reg <- control value (literal)
        MakeReturn,    // reg <- return of reg
        Undefined,     // reg <- undefined
        RunArray,      // reg <- running reg's elements when it is an array; `flag`: else fails
        Unwrap,        // reg <- the value a return in reg carries
        Find,          // base <- the function a call names, or reg <- what else it gives
        Call,          // reg <- the function in base called with the registers after it
        Method,        // reg <- the method named in base + 1 of the target in base
        Handler,       // reg <- the command's handler given the registers from base
        Return,        // go to target, reg holding what a function returns
        Nop,           // only counts
        End,
        EnterScope,  // runs the steps up to LeaveScope in a for loop's scope
        Renew,       // gives the for loop's next iteration its scope
        LeaveScope,
        ForEach,    // runs the steps up to LeaveScope for each entry of reg `base`
        NoControl,  // fails when reg holds a control value
        // Goes to target unless the method named in base + 1 of the target in
        // base is a built-in one, which it notes in base + 2 for the
        // MethodHandler that runs it on the registers from base + 3.
        MethodLookup,
        MethodHandler,
        Fail,      // fails with the error `base`
        // Keeps the elements of the array reg holds, else fails with `base`
        // unless 0; `flag`: only checks that it holds one.
        TakeList,
        RunList,   // reg <- running the statements kept for reg `base`, as a body runs them
        ToText,    // reg <- reg converted to a text
        Names,     // keeps the elements of the array reg holds, converted to texts
        MakeList,  // reg <- an array of the statement's own arguments, unevaluated
        Define,    // reg <- the function the statement defines (`flag`: declared too)
        Switch,    // reg <- a switch whose cases or bodies came as values
        Declare,   // declares the names among the arguments from readsBegin, undefined
        MakeArray,  // reg <- an array of the statement's arguments, the computed from base
        MakeMap,    // reg <- a map of the statement's arguments, the computed from base
    };
    // What follows the step's own action, in this order.
    enum Then : std::uint8_t {
        None = 0,
        Store = 1,
        Branch = 2,
        LoopExit = 4,
        ListExit = 8,
        SwitchExit = 16,
    };
    // The fields a run of fast steps reads come first, so that a step
    // takes few cache lines: those of every step, then those of the steps
    // on numbers and the element steps, then the first two operands.
    Kind kind;
    // How the machine may take the step past its general dispatch: see
    // Machine::numberStep.
    mutable std::uint8_t fast = 0;
    // For a step that starts a loop on numbers, whose `fast` sends a run of
    // fast steps back to the machine there: how it is taken otherwise.
    std::uint8_t loopFast = 0;
    // How often in a row its operands sent it back to the general dispatch:
    // past a few, it goes there at once, and is tried again when the count,
    // going on at each such run, wraps: a name found by the general dispatch
    // meanwhile, or a variable given a number, may let it through then.
    mutable std::uint8_t misses = 0;
    std::uint8_t then = None;
    std::uint8_t operandCount = 0;
    std::uint8_t reads = 0;  // a Compute's operands not in registers, one bit each
    bool flag = false;
    std::uint32_t base = 0;  // the first operand register
    std::uint32_t reg = 0;
    std::uint32_t counted = 0;   // evaluations counted before the step
    std::int16_t deepest = -1;   // highest level checked before it
    APMPNumberOp numberOp = APMPNumberOp::None;
    // An element read or write, which looks at its container where it is
    // held; a read whose value is only the next read's or write's container
    // lends it that, uncopied.
    std::uint8_t access = 0;
    std::uint32_t target = 0;
    // A break's, continue's or undefined's: the step its value reaches
    // through steps that only pass it on, when known.
    std::uint32_t landing = 0;
    std::uint8_t parameter = 0;  // 1 + the parameter `name` or the call names
    bool lends = false;
    bool appends = false;      // a sum stored where its first operand was read
    bool strict = false;       // a strict comparison for sameness
    bool namesKey = false;     // a fast read's key is a short literal text
    bool namesLength = false;  // that text is "length"
    bool spent = false;        // its truth is only branched on: no step reads it
    // An undefined's, or a load's that only stores: where it goes, a step
    // writes its register unread, so that a run of fast steps need not.
    bool unread = false;
    // A fast step's literal number operands, and which operands they are.
    std::uint8_t literalNumbers = 0;
    // In a function's body, 1 + the cache among the function's own of the
    // name a store assigns, and of the name a call finds its function by.
    std::uint16_t storeCache = 0, findCache = 0;
    std::uint32_t level = 0;
    double numbers[3] = {0, 0, 0};
    APMPOperand operands[3];
    mutable APMPNameCache cache;
    std::uint32_t eventsBegin = 0, eventsEnd = 0;
    std::uint32_t breakTarget = 0, returnTarget = 0;
    APMPCompute compute = nullptr;
    APMPDecide decide = nullptr;  // for a comparison whose truth is only branched on
    // 1 + the loop that starts here, when it may run on numbers; 0 once
    // that loop is left to the machine for good.
    mutable std::uint32_t loop = 0;
    const APMPStatementValue* statement = nullptr;
    const APMPString* name = nullptr;
    // 1 + the register whose list, kept at run time, a loop takes its
    // names or body from.
    std::uint32_t list = 0;
    // A for loop's renewal, or a block's entry: the names its body
    // declares before anything else (see Compiler::declaredFirst), which a
    // kept scope holds too.
    std::uint8_t declaredFirst = 0;
    // A method lookup's: the kind of target it last found a method for.
    mutable int methodKind = -1, method = -1;
    // A call's: the variables among its arguments that it reads itself,
    // from APMPCode::arguments.
    std::uint32_t readsBegin = 0, readsEnd = 0;
};

// What a method lookup notes for the method handler besides a built-in
// method: a program's function, held in the register of the method's name.
constexpr double kFunctionProperty = -1;

// What APMPStep::fast holds.
constexpr std::uint8_t kFastNumber = 1, kFastJump = 2, kFastRead = 3, kFastWrite = 4,
                       kFastPass = 5, kFastTest = 6, kFastUndefined = 7;
// A number step of two operands whose kinds are known when it is compiled:
// this, plus three times the first's kind, plus the second's.
constexpr std::uint8_t kFastNumbers = 8;
constexpr int kRegister = APMPOperand::Register, kLiteral = APMPOperand::Literal,
              kVariable = APMPOperand::Variable, kAnyKind = -1;
constexpr std::uint8_t numberCode(int first, int second) {
    return static_cast<std::uint8_t>(kFastNumbers + 3 * first + second);
}
// A method call's lookup, and the call of a method: a built-in one that
// takes its arguments where the machine holds them, or a program's function.
constexpr std::uint8_t kFastLookup = kFastNumbers + 9, kFastMethod = kFastNumbers + 10;
// A call's finding of a program's function by its name, found before.
constexpr std::uint8_t kFastFind = kFastNumbers + 11;
// A declaration of a body's locals, and a for loop's renewal that keeps the
// scope its iteration ran in.
constexpr std::uint8_t kFastDeclare = kFastNumbers + 12, kFastRenew = kFastNumbers + 13;
// A break or a continue that goes straight to where its loop goes on.
constexpr std::uint8_t kFastControl = kFastNumbers + 14;
// A call of a program's function a Find step found.
constexpr std::uint8_t kFastCall = kFastNumbers + 15;
// The start of a loop on numbers, which the machine tries first.
constexpr std::uint8_t kFastLoop = kFastNumbers + 16;
// A call that may run a program's code, made from a run of fast steps,
// keeps the run's frame on the stack below it: only so many are under way
// at once, deeper ones made from the general dispatch, so that the stack
// still holds a thousand nested calls where the build instruments it and
// its frames are several times larger.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kMostCallsFromRuns = 64;
#else
constexpr int kMostCallsFromRuns = 512;
#endif
// What sends a control value a step passes on to where it leaves for.
constexpr std::uint8_t kExits = APMPStep::LoopExit | APMPStep::ListExit | APMPStep::SwitchExit;
// Marks in APMPStep::fast a step the machine starts a run of such steps at:
// one whose next step is one too. A step on its own runs as any other.
constexpr std::uint8_t kFastRun = 0x20;
constexpr std::uint8_t kMostMisses = 4;
constexpr std::uint8_t kMostDeclines = 4;

// The most variables, registers and constants a number loop holds, and
// the most variables among them.
constexpr std::size_t kMostValues = 64, kMostVariables = 16;
// The most for loops a number loop runs within itself, at any depth.
constexpr std::size_t kMostInners = 4;
// The most arrays a number loop reads by their names, and the most rows of
// arrays of arrays it holds, which come after them.
constexpr std::size_t kMostArrays = 8, kMostRows = 8;

// The steps a declaration of `names` names takes: one a name when a loop on
// numbers could hold them all, else one.
constexpr std::uint32_t declarationSteps(std::uint32_t names) {
    return names == 0 ? 1 : names <= kMostVariables ? names : 1;
}

// How a number loop holds undefined: a NaN that no operation makes, since
// each but negation quiets a signalling one, and that only copies keep
// (undefinedUnsafe keeps it from a negation and an equality). It counts as
// NaN does, which is what undefined converts to, and is undefined again
// wherever the loop hands it on.
constexpr std::uint64_t kUndefinedBits = 0x7ff5a5a5a5a5a5a5;
// A step of a call, which may run any of the program's code: a loop on
// numbers hands it back to the machine, which makes the call and the rest of
// the iteration, and tries the loop again where it starts.
inline bool callsOut(const APMPStep& step) {
    switch (step.kind) {
        case APMPStep::Find:
        case APMPStep::Call:
        case APMPStep::Method:
        case APMPStep::MethodLookup:
        case APMPStep::MethodHandler:
            return true;
        default:
            return false;
    }
}
// The evaluations a loop on numbers counts before a call it hands back for
// its start to have been worth making.
constexpr std::int64_t kWorthEntering = 48;

inline bool heldUndefined(double value) {
    return std::bit_cast<std::uint64_t>(value) == kUndefinedBits;
}

// Codes of a number loop's steps besides its number operations.
// The handlers of a number loop's places past its number operations.
constexpr std::uint8_t kLoadHandler = 20, kSpecialHandler = 29;
// A number operation or load whose next place is the loop's start has the
// handler this far on, which goes there itself.
constexpr std::uint8_t kBackHandlers = kSpecialHandler + 1;
constexpr std::uint8_t kLoadCode = 100, kNotCode = 101, kJumpCode = 102, kNopCode = 103,
                       kUndefinedCode = 104, kReadCode = 105, kWriteCode = 106, kExitCode = 107,
                       kBackCode = 108, kGeneralCode = 109, kReturnCode = 110, kRowCode = 111;
// What an element step does, in APMPStep::access.
constexpr std::uint8_t kReadAccess = 1, kWriteAccess = 2;
// A step on values other than numbers runs as the machine runs it, by the
// handler after all others.
constexpr std::uint8_t kGeneralHandler = kBackHandlers + kLoadHandler + 1;
// A return out of the loop is handed back to the machine, which makes it.
constexpr std::uint8_t kReturnHandler = kGeneralHandler + 1;
// Where a loop that is not straight checks what the steps up to the next
// such place may count, then runs its own handler (APMPNumberLoop::Segment).
constexpr std::uint8_t kCheckHandler = kReturnHandler + 1;
// A row of an array of arrays, read where the array holds it.
constexpr std::uint8_t kRowHandler = kCheckHandler + 1;
// A comparison for sameness of values only branched on, each a literal, one
// of the loop's numbers or in the machine's register: compared where they
// are held.
constexpr std::uint8_t kSameHandler = kRowHandler + 1;
// An element read of an array by a number, its container a variable or a
// literal: read where the array holds it.
constexpr std::uint8_t kElementHandler = kSameHandler + 1;

// A loop whose variables are numbers: while they hold numbers, it runs on
// unboxed copies of them, and its steps that compute on other values as the
// machine does, on the machine's registers.
struct APMPNumberLoop {
    std::uint32_t begin = 0, end = 0;
    std::vector<const APMPString*> names;
    std::vector<std::uint8_t> stored;
    // Per name: 1 for one the loop only ever gives a truth, held as 1 or 0
    // and given back as true or false.
    std::vector<std::uint8_t> truths;
    // Per name, and per array: 1 + where a call binds it (a parameter's or a
    // local's), else 0.
    std::vector<std::uint8_t> parameters, arrayParameters;
    std::vector<double> constants;
    // For a for loop's: its number of names, whose scope must be one the
    // loop keeps between iterations.
    std::int32_t scopeNames = -1;
    // Per step from `begin`: where its operands, result and store live
    // among the variables, the registers and the constants.
    // A place a cache line, found from its index by a shift.
    struct alignas(64) Place {
        std::uint32_t operand[3] = {0, 0, 0};
        std::uint32_t result = 0;
        std::int32_t store = -1;
        // The step itself, kept close together for the run.
        std::uint8_t code = 0;  // the number operation, or one of the codes below
        bool branch = false, flag = false;
        // For a tagged register it writes: 1 a truth, 2 a number. Whether it
        // stores a tagged register, handed back when that holds a truth.
        std::uint8_t tag = 0;
        bool checksTruth = false;
        bool special = false;                // reads or writes an element, or checks a truth
        bool length = false;                 // reads its array's length
        // An element write of a truth, which the array holds as one; an
        // element read only branched on, which takes a truth element's.
        bool truth = false;
        std::uint32_t absorbed = 0;          // 1 + the step counted with it, if any
        std::uint32_t tagged = kMostValues;  // the register `tag` is for, else none
        std::uint32_t counted = 0;
        std::int16_t deepest = -1;
        // The variables declarations counted before it have not yet written
        // where it starts, one bit each: undefined, should the count fail
        // here.
        std::uint16_t pending = 0;
        std::uint32_t target = 0;
        std::uint32_t next = 0;  // where the run goes on after the step
        std::uint32_t into = 0;  // where its result is stored: `store`, else `result`
        std::uint8_t handler = 0;  // what runs it: see Machine::runPlaces
        // For a step on values: where each operand is, 0 among the loop's
        // numbers, 1 a literal or a name the machine reads, 2 in the
        // machine's register, where the step before left it.
        std::uint8_t from[3] = {0, 0, 0};
        // 1 + the first of the places just before it that it counts for,
        // dead declarations and places that only count: none goes to them.
        std::uint32_t before = 0;
    };
    std::vector<Place> places;
    static_assert(sizeof(Place) == 64);
    mutable std::vector<APMPNameCache> caches;
    // Arrays whose number elements it reads and writes by a number; where
    // one is not there it hands the step back to the machine, with the
    // registers as it would hold them: per step from `begin`, those
    // between handBack[step] and handBack[step + 1] in `held`, each with
    // what it holds (1 a number, 2 a truth, 4 undefined).
    std::vector<const APMPString*> arrays;
    mutable std::vector<APMPNameCache> arrayCaches;
    // Per name and per array: 1 + the running function's own cache it is
    // found by (see Compiler::ownCache), which closures of one body and the
    // levels of a recursion each keep, else 0.
    std::vector<std::uint16_t> own, arrayOwn;
    std::vector<std::uint32_t> handBack;
    std::vector<std::pair<std::uint32_t, std::uint8_t>> held;
    // How often it ran and handed a step back: one that mostly hands back
    // is left to the machine.
    mutable std::uint32_t entered = 0, handedBack = 0;
    // Whether a run may reach a call, which it hands back.
    bool callsOut = false;
    // How often in a row it declined to run: past a few, a run of fast
    // steps that comes back to its start goes on rather than stopping
    // there for it.
    mutable std::uint8_t declines = 0;
    // When only the last step jumps back, an iteration runs each step at
    // most once: this much counted at most, this deep checked at most.
    bool straight = false;
    // Per name: 1 when it may not start the loop undefined (see
    // undefinedUnsafe).
    std::vector<std::uint8_t> undefinedUnsafe;
    // Per name: 1 for one the loop declares, found in its own scope only,
    // 2 for one a block in it declares, found in the block's.
    std::vector<std::uint8_t> declared;
    // A block the loop runs, which declares names first: where it starts
    // (its EnterScope), and how many it declares.
    std::uint32_t block = 0;
    std::uint8_t blockNames = 0;
    // For loops over at most one name that the loop runs one after another,
    // whose scopes it does not make: the place each is entered at and the
    // one it is left at. Within them the name's variable is the inner
    // loop's; the outer one's value is kept meanwhile in `saved`, among the
    // constants (0 for a loop over no name), and given back where it is
    // left.
    struct Inner {
        std::uint32_t enter = 0, leave = 0;
        std::uint32_t name = 0, saved = 0;
    };
    std::vector<Inner> inners;
    std::int64_t mostCounted = 0;
    std::int16_t deepest = -1;
    // In a loop that is not straight, such as one holding another, its
    // start and every place a jump comes back to check, rather than each
    // place, that the steps run before the next such place fit: per place,
    // for those, the most they count, the deepest they nest and the
    // handler of the place itself.
    struct Segment {
        std::int64_t most = 0;
        std::int16_t deepest = -1;
        std::uint8_t handler = 0;
    };
    std::vector<Segment> segments;
};

class APMPCode {
  public:
    // A function body's own statements, which its steps point into, and
    // the parameters it was compiled for.
    List body;
    std::vector<APMPString> parameters;
    // For a function body: the names it declares that a kept call scope may
    // hold before they are declared (see findLocals), and its parameters and
    // those together, which a call binds in place.
    std::vector<APMPString> locals;
    std::vector<APMPString> bound;
    std::vector<APMPStep> steps;
    std::vector<APMPNumberLoop> loops;
    // Arguments that calls read where they are, each with its register.
    std::vector<APMPOperand> arguments;
    // Before each step: -1 counts an evaluation, a level checks the depth.
    std::vector<std::int16_t> events;
    std::uint32_t registers = 1;
    // The highest level a step the machine takes past its general dispatch
    // checks: a run of such steps starts only where every one fits below
    // the depth limit, and then checks only its count.
    std::int16_t deepestFast = -1;
    // For a function body: how many names it finds by a cache each function
    // of it keeps, so that functions made from one body in different scopes
    // do not replace each other's (see Compiler::ownCache).
    std::uint32_t ownCaches = 0;
};

namespace {

// Per variable of a number loop's places, whether what it holds as the loop
// starts may reach, unchanged, an operand of an equality or a negation,
// where undefined held as a signalling NaN would not act as NaN: it is not
// the same as itself, and negating it only flips its sign, keeping it
// undefined. It travels through loads, the stores of what a step passes
// on, and element writes, which give what they write; every other place
// makes a value of its own.
std::vector<std::uint8_t> undefinedUnsafe(const std::vector<APMPNumberLoop::Place>& places,
                                          std::size_t variables) {
    // More variables than a loop on numbers holds: it never runs, and the
    // analysis would cost what they multiply.
    if (variables > kMostVariables) return std::vector<std::uint8_t>(variables, 1);
    std::vector<std::uint8_t> unsafe(variables, 0);
    std::vector<std::uint8_t> reached;
    auto copies = [](const APMPNumberLoop::Place& place) -> int {
        switch (place.code) {
            case kLoadCode:
                return static_cast<int>(place.operand[0]);
            case kNopCode:
                return static_cast<int>(place.result);
            case kWriteCode:
                return static_cast<int>(place.operand[2]);
            default:
                return -1;
        }
    };
    for (std::size_t v = 0; v < variables; ++v) {
        reached.assign(kMostValues, 0);
        reached[v] = 1;
        for (bool grew = true; grew;) {
            grew = false;
            for (const APMPNumberLoop::Place& place : places) {
                const int from = copies(place);
                if (from < 0 || from >= static_cast<int>(kMostValues) || !reached[from]) continue;
                for (std::uint32_t to : {place.result, place.into})
                    if (to < kMostValues && !reached[to]) reached[to] = grew = true;
            }
        }
        auto reaches = [&](std::uint32_t operand) {
            return operand < kMostValues && reached[operand];
        };
        for (const APMPNumberLoop::Place& place : places) {
            const auto op = static_cast<APMPNumberOp>(place.code);
            if (((op == APMPNumberOp::Equal || op == APMPNumberOp::NotEqual) &&
                 (reaches(place.operand[0]) || reaches(place.operand[1]))) ||
                (op == APMPNumberOp::Negate && reaches(place.operand[0])))
                unsafe[v] = 1;
        }
    }
    return unsafe;
}

class Compiler {
  public:
    explicit Compiler(APMPCode& code, const std::vector<APMPString>* parameters = nullptr)
        : code_(code), parameters_(parameters) {}

    void statement(const APMPStatementValue& statement) {
        // Room for about a step per value, made once: growing a large
        // code step by step costs more than compiling it.
        reserveFor(valuesIn(statement.arguments));
        statementAt(statement, 0, 0);
        emit(APMPStep::End, 0);
        numberLoops();
        landControls();
        markElements();
        markFast();
    }

    // A function body: its statements as a list runs them, a return's value
    // unwrapped at the end.
    void functionBody(const List& body) {
        reserveFor(valuesIn(body));
        std::vector<std::uint32_t> exits;
        statements(body, 0, 0, exits);
        std::uint32_t unwrap = here();
        for (std::uint32_t exit : exits) code_.steps[exit].target = unwrap;
        emit(APMPStep::Unwrap, 0);
        emit(APMPStep::End, 0);
        // Before the loops on numbers, which take a direct return.
        directReturns(unwrap);
        numberLoops();
        landControls();
        markElements();
        markFast();
    }

  private:
    void landControls() {
        const auto count = static_cast<std::uint32_t>(code_.steps.size());
        for (std::uint32_t at = 0; at < count; ++at) {
            APMPStep& step = code_.steps[at];
            if (step.kind == APMPStep::Control) step.landing = controlTarget(at, count);
            if (step.kind == APMPStep::Undefined) {
                step.landing = passedOn(at, count);
                const std::uint32_t to = step.landing ? step.landing : at + 1;
                step.unread = step.then == APMPStep::None && to < count &&
                              overwrites(code_.steps[to], step.reg);
            }
            // An assignment of a name's value or a literal, whose value no
            // step reads, goes from where it is held to the name alone.
            if (step.kind == APMPStep::Load && step.operandCount == 1 &&
                step.operands[0].kind != APMPOperand::Register &&
                (step.then & ~kExits) == APMPStep::Store)
                step.unread = at + 1 < count && overwrites(code_.steps[at + 1], step.reg);
        }
        // A jump that only the step before reaches, when that step computes
        // no control value, goes past the steps that would only check it
        // for one.
        std::vector<bool> reachedElsewhere(count + 1, false);
        for (std::uint32_t at = 0; at < count; ++at) {
            const APMPStep& step = code_.steps[at];
            for (std::uint32_t to : {step.target, step.breakTarget, step.returnTarget, step.landing})
                if (to != at + 1 && to <= count) reachedElsewhere[to] = true;
        }
        for (std::uint32_t at = 1; at < count; ++at) {
            APMPStep& jump = code_.steps[at];
            const APMPStep& before = code_.steps[at - 1];
            const bool plain =
                (before.kind == APMPStep::Compute && before.numberOp != APMPNumberOp::None) ||
                before.kind == APMPStep::Not ||
                (before.kind == APMPStep::Load &&
                 before.operands[0].kind == APMPOperand::Literal);
            if (jump.kind != APMPStep::Jump || reachedElsewhere[at] || !plain ||
                (before.then & APMPStep::Branch) || jump.eventsBegin != jump.eventsEnd)
                continue;
            std::uint32_t to = jump.target;
            for (int hop = 0; hop < 64 && to < count; ++hop) {
                const APMPStep& step = code_.steps[to];
                if (step.eventsBegin != step.eventsEnd || step.loop) break;
                if (step.kind == APMPStep::Jump)
                    to = step.target;
                else if (step.kind == APMPStep::Nop && step.reg == before.reg &&
                         !(step.then & (APMPStep::Store | APMPStep::Branch)))
                    ++to;
                else
                    break;
            }
            jump.target = to;
        }
    }

    void markElements() {
        const auto count = static_cast<std::uint32_t>(code_.steps.size());
        for (APMPStep& step : code_.steps)
            if (step.kind == APMPStep::Compute)
                step.access = elementCode(step) == kReadCode    ? kReadAccess
                              : elementCode(step) == kWriteCode ? kWriteAccess
                                                                : 0;
        // Nothing runs between the two: the next step reads its other
        // operands itself, and nothing jumps to it.
        for (std::uint32_t at = 0; at + 1 < count; ++at) {
            APMPStep& step = code_.steps[at];
            const APMPStep& next = code_.steps[at + 1];
            step.lends = step.access == kReadAccess && step.then == APMPStep::None &&
                         !isLabel(at + 1) && next.kind == APMPStep::Compute && next.access &&
                         next.operands[0].kind == APMPOperand::Register &&
                         next.base == step.reg &&
                         (next.reads | 1u) == (1u << next.operandCount) - 1;
        }
    }

    // Steps the machine takes past its general dispatch while what they
    // read holds numbers: a number operation on literals, variables and
    // registers, stored, branched on or kept; and a jump that counts
    // nothing.
    void markFast() {
        for (APMPStep& step : code_.steps) {
            const bool counts = step.eventsBegin != step.eventsEnd;
            if ((step.kind == APMPStep::Jump || step.kind == APMPStep::Return) && !counts) {
                step.fast = kFastJump;
                continue;
            }
            if (step.kind == APMPStep::Undefined && !(step.then & APMPStep::Store)) {
                step.fast = kFastUndefined;
                continue;
            }
            if (step.kind == APMPStep::Control && step.landing) {
                step.fast = kFastControl;
                continue;
            }
            // Those that nothing follows but what the run takes too.
            const bool alone = step.then == APMPStep::None;
            switch (step.kind) {
                case APMPStep::MethodLookup:
                    if (alone) step.fast = kFastLookup;
                    continue;
                // A call's value may be stored or leave by a control value
                // as the general dispatch would take it; a branch on it not.
                case APMPStep::MethodHandler:
                    if (!(step.then & APMPStep::Branch)) step.fast = kFastMethod;
                    continue;
                case APMPStep::Find:
                    if (alone) step.fast = kFastFind;
                    continue;
                case APMPStep::Call:
                    if (!(step.then & APMPStep::Branch)) step.fast = kFastCall;
                    continue;
                case APMPStep::Declare:
                    if (alone) step.fast = kFastDeclare;
                    continue;
                case APMPStep::Renew:
                    step.fast = kFastRenew;
                    continue;
                default:
                    break;
            }
            if (step.kind == APMPStep::Load && step.operandCount == 1 &&
                (step.then & APMPStep::Branch)) {
                step.fast = kFastTest;
                continue;
            }
            if ((step.kind == APMPStep::Load && step.operandCount == 1) ||
                step.kind == APMPStep::Nop ||
                step.kind == APMPStep::Not) {
                step.fast = kFastPass;
                continue;
            }
            if (step.kind == APMPStep::Compute && step.access == kReadAccess &&
                step.operandCount == 2 &&
                (!(step.then & APMPStep::Branch) ||
                 (step.then == APMPStep::Branch && step.spent))) {
                // A longer name is charged by its length at each look-up:
                // a read sent back to the general dispatch after looking
                // would pay for it twice.
                constexpr std::size_t kShortName = kAPMPTextBlock;
                const APMPOperand& key = step.operands[1];
                if (key.kind != APMPOperand::Literal) {
                    step.fast = kFastRead;
                } else if ((*key.literal)->kind() == APMPKind::Number) {
                    literalNumber(step, 1);
                    step.fast = kFastRead;
                } else if ((*key.literal)->kind() == APMPKind::String &&
                           textOf(*key.literal).size() < kShortName) {
                    step.namesKey = true;
                    step.namesLength = textOf(*key.literal) == u"length";
                    step.fast = kFastRead;
                }
                continue;
            }
            if (step.kind == APMPStep::Compute && step.access == kWriteAccess &&
                step.operandCount == 3 && !(step.then & (APMPStep::Store | APMPStep::Branch))) {
                const APMPOperand& key = step.operands[1];
                const APMPOperand& value = step.operands[2];
                if (key.kind == APMPOperand::Literal) {
                    if ((*key.literal)->kind() == APMPKind::String &&
                        textOf(*key.literal).size() < kAPMPTextBlock)
                        step.namesKey = true;
                    else if ((*key.literal)->kind() == APMPKind::Number)
                        literalNumber(step, 1);
                    else
                        continue;
                }
                if (value.kind == APMPOperand::Literal &&
                    (*value.literal)->kind() == APMPKind::Number)
                    literalNumber(step, 2);
                step.fast = kFastWrite;
                continue;
            }
            if (step.kind != APMPStep::Compute || step.numberOp == APMPNumberOp::None ||
                step.access || step.operandCount < 1 || step.operandCount > 2 ||
                ((step.then & APMPStep::Store) && (step.then & APMPStep::Branch)))
                continue;
            // A strict comparison takes literals of any kind.
            bool numbers = true;
            for (std::uint8_t i = 0; i < step.operandCount; ++i) {
                const APMPOperand& operand = step.operands[i];
                if (operand.kind != APMPOperand::Literal) continue;
                if ((*operand.literal)->kind() != APMPKind::Number)
                    numbers = numbers && step.strict;
                else
                    literalNumber(step, i);
            }
            if (!numbers) continue;
            step.fast = kFastNumber;
            // Those of two numbers, each a literal, a variable or a register:
            // a literal of another kind leaves a strict comparison to the
            // step that looks at kinds.
            unsigned literals = 0;
            for (std::uint8_t i = 0; i < step.operandCount; ++i)
                if (step.operands[i].kind == APMPOperand::Literal) literals |= 1u << i;
            if (step.operandCount == 2 && literals == step.literalNumbers)
                step.fast = numberCode(step.operands[0].kind, step.operands[1].kind);
        }
        const std::size_t count = code_.steps.size();
        auto kindOf = [&](std::size_t at) { return code_.steps[at].fast & ~kFastRun; };
        auto after = [&](std::size_t at) {
            return kindOf(at) == kFastJump      ? code_.steps[at].target
                   : kindOf(at) == kFastControl ? code_.steps[at].landing
                                                : at + 1;
        };
        for (std::size_t at = 0; at + 1 < count; ++at) {
            APMPStep& step = code_.steps[at];
            if (!step.fast) continue;
            // A jump on the way costs the general dispatch no more than
            // the fast one: a run is worth starting for a step beyond it.
            std::size_t next = after(at);
            if (next < count && kindOf(next) == kFastJump) next = after(next);
            // The end of the code, where a function's body returns from,
            // leaves the run no sooner than the general dispatch would.
            if (next < count && ((kindOf(next) && kindOf(next) != kFastJump) ||
                                 code_.steps[next].kind == APMPStep::End))
                step.fast |= kFastRun;
        }
        // Only the start of a loop on numbers looks at the loop, not every
        // step a run takes.
        for (APMPStep& step : code_.steps) {
            if (step.fast) code_.deepestFast = std::max(code_.deepestFast, step.deepest);
            if (!step.loop) continue;
            step.loopFast = step.fast & ~kFastRun;
            step.fast = (step.fast & kFastRun) | kFastLoop;
        }
    }

    static void literalNumber(APMPStep& step, unsigned i) {
        step.numbers[i] = static_cast<const APMPNumberValue&>(**step.operands[i].literal).value;
        step.literalNumbers |= static_cast<std::uint8_t>(1u << i);
    }

    // Whether `step` writes `reg` whatever it finds, without reading it
    // first: a load, or a number operation that is not branched on (a sum
    // appended in place too, which writes the text there).
    static bool overwrites(const APMPStep& step, std::uint32_t reg) {
        if (step.reg != reg || (step.then & APMPStep::Branch) || step.lends) return false;
        const bool load = step.kind == APMPStep::Load && step.operandCount == 1;
        const bool number = step.kind == APMPStep::Compute && step.access == 0 &&
                            step.numberOp != APMPNumberOp::None;
        if (!load && !number) return false;
        for (std::uint32_t i = 0; i < step.operandCount; ++i)
            if (step.operands[i].kind == APMPOperand::Register &&
                (step.operands[i].reg == reg || step.base + i == reg))
                return false;
        return true;
    }

    // Where undefined, written by the step at `at` and stored or branched
    // on nowhere, goes on to: past the steps that would only check it for
    // a control value. Zero when that is the next step.
    std::uint32_t passedOn(std::uint32_t at, std::uint32_t count) const {
        const std::vector<APMPStep>& steps = code_.steps;
        constexpr std::uint8_t kUses = APMPStep::Store | APMPStep::Branch;
        if (steps[at].then & kUses) return 0;
        std::uint32_t s = at + 1;
        for (std::uint32_t hop = 0; hop < 64 && s < count; ++hop) {
            const APMPStep& step = steps[s];
            if (step.eventsEnd != step.eventsBegin || step.loop) return s == at + 1 ? 0 : s;
            if (step.kind == APMPStep::Jump)
                s = step.target;
            else if (step.kind == APMPStep::Nop && !(step.then & kUses))
                ++s;
            else
                return s == at + 1 ? 0 : s;
        }
        return 0;
    }

    void reserveFor(std::size_t values) {
        code_.steps.reserve(values + 4);
        code_.events.reserve(3 * values + 4);
    }

    static std::size_t valuesIn(const List& values) {
        std::size_t count = values.size();
        for (const Ref& value : values)
            if (value->kind() == APMPKind::Statement)
                count += valuesIn(static_cast<const APMPStatementValue&>(*value).arguments);
        return count;
    }

    std::uint32_t reserve(std::uint32_t count) {
        std::uint32_t first = next_;
        next_ += count;
        if (next_ > code_.registers) code_.registers = next_;
        return first;
    }

    APMPStep& emit(APMPStep::Kind kind, std::uint32_t reg, std::uint32_t level = 0) {
        APMPStep step{};
        step.kind = kind;
        step.reg = reg;
        step.level = level;
        step.eventsBegin = static_cast<std::uint32_t>(code_.events.size());
        for (std::int16_t event : pending_) {
            code_.events.push_back(event);
            if (event < 0)
                ++step.counted;
            else if (event > step.deepest)
                step.deepest = event;
        }
        step.eventsEnd = static_cast<std::uint32_t>(code_.events.size());
        pending_.clear();
        code_.steps.push_back(step);
        return code_.steps.back();
    }
    // A step that runs `statement` on what its registers from `base` on hold.
    APMPStep& emitFor(APMPStep::Kind kind, const APMPStatementValue& statement, std::uint32_t base,
                      std::uint32_t reg, std::uint32_t level) {
        APMPStep& step = emit(kind, reg, level);
        step.base = base;
        step.statement = &statement;
        return step;
    }
    static void marksReads(APMPStep& step) {
        step.reads = 0;
        for (std::uint8_t i = 0; i < step.operandCount; ++i)
            if (step.operands[i].kind != APMPOperand::Register) step.reads |= 1u << i;
    }
    // Marks the position of the next step as one a jump lands on.
    std::uint32_t here() {
        std::uint32_t at = position();
        if (labels_.size() <= at) labels_.resize(at + 1, false);
        labels_[at] = true;
        return at;
    }
    std::uint32_t position() const { return static_cast<std::uint32_t>(code_.steps.size()); }
    bool isLabel(std::uint32_t at) const { return at < labels_.size() && labels_[at]; }
    // The last step, when what follows may be fused into it: it computed
    // into `reg`, nothing jumps to the step after it, and it has no
    // follow-up yet. Else a step of its own.
    APMPStep& last(std::uint32_t reg, std::uint8_t then) {
        std::uint32_t at = static_cast<std::uint32_t>(code_.steps.size()) - 1;
        APMPStep& step = code_.steps.back();
        bool fuses =
            pending_.empty() && step.reg == reg && step.kind != APMPStep::Jump &&
            step.kind != APMPStep::End && step.kind != APMPStep::LeaveScope && !isLabel(at + 1) &&
            (step.then == APMPStep::None ||
             (step.then == APMPStep::Store && then != APMPStep::Branch && then != APMPStep::Store)) &&
            !(then == APMPStep::Branch && ownsFlag(step.kind));
        if (!fuses) return emit(APMPStep::Nop, reg);
        return step;
    }
    // Whether a step's `flag` says something of its own, which the way a
    // branch fused into it goes would overwrite: a call whose literal
    // arguments it takes in, say, would be given none.
    static bool ownsFlag(std::uint8_t kind) {
        switch (kind) {
            case APMPStep::Control:
            case APMPStep::RunArray:
            case APMPStep::Call:
            case APMPStep::Method:
            case APMPStep::EnterScope:
            case APMPStep::ForEach:
            case APMPStep::TakeList:
            case APMPStep::Define:
                return true;
            default:
                return false;
        }
    }
    // Goes on to `target` unless the truth of `reg` is `flag`.
    // `spent` when every way on writes `reg` before anything reads it.
    std::uint32_t branchOn(std::uint32_t reg, bool flag, bool spent = true) {
        APMPStep& step = last(reg, APMPStep::Branch);
        step.then |= APMPStep::Branch;
        step.flag = flag;
        step.spent = spent;
        return static_cast<std::uint32_t>(&step - code_.steps.data());
    }
    // A condition only branched on, evaluated and counted as `value` would
    // evaluate it into `reg`: goes to the targets `jumps` gains when its
    // truth is `when`, on otherwise. Of a logical chain or a negation, each
    // operand's truth goes where the chain's would, with no value made of it.
    void test(const Ref& value, std::uint32_t level, std::uint32_t reg, bool when,
              std::vector<std::uint32_t>& jumps) {
        const auto* statement = value->kind() == APMPKind::Statement
                                    ? static_cast<const APMPStatementValue*>(value.get())
                                    : nullptr;
        const bool chain = statement && statement->command && statement->arguments.size() == 2 &&
                           (statement->functionName == u"1" || statement->functionName == u"30");
        const bool negation = statement && statement->command &&
                              statement->arguments.size() == 1 && statement->functionName == u"28";
        if (!chain && !negation) {
            this->value(value, level, reg);
            jumps.push_back(branchOn(reg, !when));
            return;
        }
        // Counted and checked as the statement itself.
        pending_.push_back(-1);
        pending_.push_back(static_cast<std::int16_t>(level));
        const List& arguments = statement->arguments;
        if (negation) return test(arguments[0], level + 1, reg, !when, jumps);
        // An and is false, an or true, as soon as its first operand is.
        const bool decides = statement->functionName == u"30";
        if (when == decides) {
            test(arguments[0], level + 1, reg, when, jumps);
        } else {
            std::vector<std::uint32_t> decided;
            test(arguments[0], level + 1, reg, decides, decided);
            test(arguments[1], level + 1, reg, when, jumps);
            return landAll(decided);
        }
        test(arguments[1], level + 1, reg, when, jumps);
    }
    // Points the branches at `at` to the next step.
    void landAll(const std::vector<std::uint32_t>& at) {
        const std::uint32_t target = here();
        for (std::uint32_t step : at) code_.steps[step].target = target;
    }

    // Leaves the list or the loop body when `reg` holds a control value.
    std::uint32_t follow(std::uint32_t reg, std::uint8_t exit) {
        APMPStep& step = last(reg, exit);
        step.then |= exit;
        return static_cast<std::uint32_t>(&step - code_.steps.data());
    }

    // An operand evaluated at `level`: leaves are read by the step that
    // takes them, anything else computed into a register first.
    APMPOperand operand(const Ref& value, std::uint32_t level) {
        APMPOperand operand;
        pending_.push_back(-1);
        if (value->kind() != APMPKind::Statement) {
            operand.kind = APMPOperand::Literal;
            operand.literal = &value;
            return operand;
        }
        const auto& statement = static_cast<const APMPStatementValue&>(*value);
        if (readsName(statement)) {
            pending_.push_back(static_cast<std::int16_t>(level));
            pending_.push_back(-1);
            setVariable(operand, textOf(statement.arguments[0]));
            return operand;
        }
        operand.reg = reserve(1);
        statementAt(statement, level, operand.reg);
        return operand;
    }

    // The same, a computed operand going into `reg`.
    APMPOperand operandInto(const Ref& value, std::uint32_t level, std::uint32_t reg) {
        APMPOperand operand;
        if (value->kind() == APMPKind::Statement &&
            !readsName(static_cast<const APMPStatementValue&>(*value))) {
            pending_.push_back(-1);
            operand.reg = reg;
            statementAt(static_cast<const APMPStatementValue&>(*value), level, reg);
            return operand;
        }
        return this->operand(value, level);
    }

    // Whether evaluating `value` may assign a variable: anything but a
    // literal, a variable read or a computing command over such, whose
    // computation sees no scope. Says yes past `budget` statements.
    static constexpr int kMostScanned = 16;
    static bool mayAssign(const Ref& value, int& budget) {
        if (value->kind() != APMPKind::Statement) return false;
        const auto& statement = static_cast<const APMPStatementValue&>(*value);
        if (readsName(statement)) return false;
        if (--budget < 0) return true;
        const auto* slot = static_cast<const APMPCommandSlot*>(statement.command);
        if (!slot || !slot->compute || statement.arguments.size() != slot->operandCount ||
            statement.arguments.size() > 3)
            return true;
        for (const Ref& argument : statement.arguments)
            if (mayAssign(argument, budget)) return true;
        return false;
    }

    static bool readsName(const APMPStatementValue& statement) {
        return statement.command && statement.functionName == u"15" &&
               statement.arguments.size() == 1 &&
               statement.arguments[0]->kind() == APMPKind::String;
    }

    // A value evaluated at `level` into `reg`.
    void value(const Ref& value, std::uint32_t level, std::uint32_t reg) {
        std::uint32_t mark = next_;
        APMPOperand source = operandInto(value, level, reg);
        if (source.kind != APMPOperand::Register || source.reg != reg) {
            APMPStep& step = emit(APMPStep::Load, reg, level);
            step.operands[0] = source;
            step.operandCount = 1;
        }
        next_ = mark;
    }

    // Statements of a list at `level`, as executeStatements runs them.
    void statements(const List& list, std::uint32_t level, std::uint32_t reg,
                    std::vector<std::uint32_t>& exits) {
        // Only an empty list gives undefined: any other gives its last value.
        if (list.empty()) emit(APMPStep::Undefined, reg);
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (isStatement(list[i], u"41")) assignedNext_ = assignedNumbers(list, i + 1);
            value(list[i], level, reg);
            assignedNext_.clear();
            exits.push_back(follow(reg, APMPStep::ListExit));
        }
    }

    // The names the statements from `from` on assign, one after the other:
    // each a literal number, or a value computed from names other than its
    // own and those of the assignments after it, so that nothing reads
    // what such a name held before it is assigned.
    static std::vector<const APMPString*> assignedNumbers(const List& list, std::size_t from) {
        constexpr std::size_t kMostAssigned = 16;
        std::vector<const APMPString*> names;
        std::vector<const Ref*> values;
        for (std::size_t i = from;
             i < list.size() && names.size() < kMostAssigned && isStatement(list[i], u"3"); ++i) {
            const List& arguments = static_cast<const APMPStatementValue&>(*list[i]).arguments;
            if (arguments.size() != 2 || arguments[0]->kind() != APMPKind::String ||
                !(arguments[1]->kind() == APMPKind::Number ||
                  computesOnly(arguments[1], {}, 0)))
                break;
            names.push_back(&textOf(arguments[0]));
            values.push_back(&arguments[1]);
        }
        for (std::size_t i = 0; i < names.size(); ++i) {
            const std::vector<const APMPString*> later(names.begin() + i, names.end());
            if (!computesOnly(*values[i], later, 0)) {
                names.resize(i);
                break;
            }
        }
        return names;
    }

    static bool isListLiteral(const Ref& value) { return isStatement(value, u"46"); }

    void branch(const Ref& value, std::uint32_t level, std::uint32_t reg) {
        if (isListLiteral(value)) {
            pending_.push_back(-1);
            pending_.push_back(static_cast<std::int16_t>(level));
            std::vector<std::uint32_t> exits;
            statements(static_cast<const APMPStatementValue&>(*value).arguments, level, reg,
                       exits);
            for (std::uint32_t exit : exits) code_.steps[exit].target = here();
            return;
        }
        this->value(value, level, reg);
        emit(APMPStep::RunArray, reg, level);
    }

    void loopBody(const List& body, std::uint32_t level, std::uint32_t reg,
                  std::vector<std::uint32_t>& continues, std::vector<std::uint32_t>& breaks,
                  std::vector<std::uint32_t>& returns) {
        for (const Ref& item : body) {
            value(item, level, reg);
            std::uint32_t at = follow(reg, APMPStep::LoopExit);
            continues.push_back(at);
            breaks.push_back(at);
            returns.push_back(at);
        }
    }

    void statementAt(const APMPStatementValue& statement, std::uint32_t level,
                     std::uint32_t reg) {
        pending_.push_back(static_cast<std::int16_t>(level));
        const auto* slot = static_cast<const APMPCommandSlot*>(statement.command);
        const List& arguments = statement.arguments;
        std::uint32_t inner = level + 1;
        if (slot && slot->compute && arguments.size() == slot->operandCount &&
            arguments.size() <= 3) {
            std::uint32_t mark = next_;
            std::uint32_t base = reserve(static_cast<std::uint32_t>(arguments.size()));
            // A variable is read in its turn when a later operand may
            // assign it; else by the step, which saves a step of its own.
            std::size_t lastComputed = 0;
            for (std::size_t i = 0; i < arguments.size(); ++i) {
                int budget = kMostScanned;
                if (mayAssign(arguments[i], budget)) lastComputed = i;
            }
            APMPOperand sources[3];
            for (std::size_t i = 0; i < arguments.size(); ++i) {
                auto at = static_cast<std::uint32_t>(base + i);
                sources[i] = operandInto(arguments[i], inner, at);
                if (sources[i].kind == APMPOperand::Variable && i < lastComputed) {
                    APMPStep& load = emit(APMPStep::Load, at, inner);
                    load.operands[0] = sources[i];
                    load.operandCount = 1;
                    sources[i] = APMPOperand{};
                    sources[i].reg = at;
                }
            }
            APMPStep& step = emit(APMPStep::Compute, reg, level);
            step.compute = slot->compute;
            step.decide = slot->decide;
            step.numberOp = slot->numberOp;
            step.strict = statement.functionName == u"20" || statement.functionName == u"21";
            step.base = base;
            step.operandCount = static_cast<std::uint8_t>(arguments.size());
            for (std::size_t i = 0; i < arguments.size(); ++i) step.operands[i] = sources[i];
            marksReads(step);
            next_ = mark;
            return;
        }
        if (!slot) return call(statement, level, reg);
        const APMPString& command = statement.functionName;
        if (readsName(statement)) {
            pending_.push_back(-1);
            APMPStep& step = emit(APMPStep::Load, reg, level);
            setVariable(step.operands[0], textOf(arguments[0]));
            step.operandCount = 1;
            return;
        }
        if (command == u"3" && arguments.size() == 2 &&
            arguments[0]->kind() == APMPKind::String) {
            pending_.push_back(-1);
            value(arguments[1], inner, reg);
            APMPStep& step = last(reg, APMPStep::Store);
            step.then |= APMPStep::Store;
            step.name = &textOf(arguments[0]);
            step.appends = step.kind == APMPStep::Compute &&
                           step.numberOp == APMPNumberOp::Add &&
                           step.operands[0].kind == APMPOperand::Variable &&
                           *step.operands[0].name == *step.name;
            step.parameter = parameterNamed(*step.name);
            step.storeCache = ownCache(*step.name, true);
            return;
        }
        if ((command == u"1" || command == u"30") && arguments.size() == 2) {
            value(arguments[0], inner, reg);
            std::uint32_t jump = branchOn(reg, command == u"1", false);
            value(arguments[1], inner, reg);
            code_.steps[jump].target = here();
            return;
        }
        if (command == u"28" && arguments.size() == 1) {
            value(arguments[0], inner, reg);
            // A variable's truth is read where it is held.
            APMPStep& read = code_.steps.back();
            if (read.kind == APMPStep::Load && read.reg == reg && read.then == APMPStep::None &&
                read.operands[0].kind == APMPOperand::Variable && !isLabel(position())) {
                read.kind = APMPStep::Not;
                return;
            }
            emit(APMPStep::Not, reg);
            return;
        }
        // A conditional: the arms of a ternary are values, those of an if
        // branches, and an if without an else gives undefined.
        bool ternary = command == u"39" && arguments.size() == 3;
        if (ternary || (command == u"22" && arguments.size() >= 2 && arguments.size() <= 3)) {
            auto arm = [&](const Ref& argument) {
                if (ternary)
                    value(argument, inner, reg);
                else
                    branch(argument, inner, reg);
            };
            std::vector<std::uint32_t> toElse;
            test(arguments[0], inner, reg, false, toElse);
            arm(arguments[1]);
            std::uint32_t toEnd = position();
            emit(APMPStep::Jump, reg);
            landAll(toElse);
            if (arguments.size() == 3)
                arm(arguments[2]);
            else
                emit(APMPStep::Undefined, reg);
            code_.steps[toEnd].target = here();
            return;
        }
        if (command == u"53") {
            // One that may declare runs in a scope of its own.
            if (statement.blockDeclares) {
                APMPStep& enter = emit(APMPStep::EnterScope, reg, level);
                enter.statement = &statement;
                enter.declaredFirst = declaredFirst(nullptr, arguments);
                enterScope(nullptr, &arguments);
            }
            std::vector<std::uint32_t> exits;
            statements(arguments, inner, reg, exits);
            for (std::uint32_t exit : exits) code_.steps[exit].target = here();
            if (statement.blockDeclares) {
                emit(APMPStep::LeaveScope, reg);
                leaveScope();
            }
            return;
        }
        if (command == u"13" && !arguments.empty()) {
            for (const Ref& item : arguments) {
                value(item, inner, reg);
                emit(APMPStep::NoControl, reg);
            }
            return;
        }
        if (command == u"36" && arguments.size() <= 1) {
            if (arguments.empty())
                emit(APMPStep::Undefined, reg);
            else
                value(arguments[0], inner, reg);
            emit(APMPStep::MakeReturn, reg);
            return;
        }
        if ((command == u"4" || command == u"6") && arguments.empty()) {
            emit(APMPStep::Control, reg).flag = command == u"4";
            return;
        }
        if (command == u"2" && arguments.size() == 3) return methodCall(statement, level, reg);
        if (command == u"42" && arguments.size() == 4) return whileLoop(statement, level, reg);
        if ((command == u"44" || command == u"45") && arguments.empty()) {
            if (command == u"44") {
                emit(APMPStep::Undefined, reg);
                return;
            }
            APMPStep& step = emit(APMPStep::Load, reg, level);
            step.operands[0].kind = APMPOperand::Literal;
            step.operands[0].literal = &APMPNull();
            step.operandCount = 1;
            return;
        }
        if (command == u"38" && arguments.size() == 3) {
            if (isListLiteral(arguments[1]) && isListLiteral(arguments[2])) {
                std::size_t cases = listOf(arguments[1]).size();
                std::size_t bodies = listOf(arguments[2]).size();
                if (bodies == cases || bodies == cases + 1)
                    return switchStatement(statement, level, reg);
            }
            return keptSwitch(statement, level, reg);
        }
        if (command == u"63" && arguments.size() == 4) return forLoop(statement, level, reg);
        if (int binding = entryBinding(command); binding >= 0 && arguments.size() == 3)
            return forEach(statement, level, reg, binding);
        if (command == u"41" && std::all_of(arguments.begin(), arguments.end(), [](const Ref& name) {
                return name->kind() == APMPKind::String;
            }))
            return declare(statement, level, reg);
        if (slot->evaluatesArguments)
            return handled(statement, level, reg,
                           command == u"7"   ? APMPStep::MakeArray
                           : command == u"8" ? APMPStep::MakeMap
                                             : APMPStep::Handler);
        rest(statement, level, reg);
    }

    // The shapes left of the commands that evaluate their own arguments.
    void rest(const APMPStatementValue& statement, std::uint32_t level, std::uint32_t reg) {
        const List& arguments = statement.arguments;
        const APMPString& command = statement.functionName;
        std::uint32_t inner = level + 1;
        if (command == u"46") {
            emitFor(APMPStep::MakeList, statement, 0, reg, level);
            return;
        }
        if ((command == u"5" || command == u"9") && arguments.size() == 1) {
            value(arguments[0], inner, reg);
            emit(APMPStep::RunArray, reg, inner).flag = true;
            return;
        }
        if (command == u"22" && arguments.size() == 1) {
            value(arguments[0], inner, reg);
            std::uint32_t toEnd = branchOn(reg, true);
            code_.steps[toEnd].target = here();
            emit(APMPStep::Undefined, reg);
            return;
        }
        if ((command == u"50" || command == u"51") && arguments.size() >= 2)
            return define(statement, level, reg);
        // Every other shape has a number of arguments its command refuses
        // before it evaluates any.
        emit(APMPStep::Fail, reg, level).base = kAPMPErrorArgumentCount;
    }

    // A function made as its command makes it: its name taken as a text,
    // then its parameter list evaluated.
    void define(const APMPStatementValue& statement, std::uint32_t level, std::uint32_t reg) {
        std::uint32_t mark = next_;
        std::uint32_t base = reserve(2);
        APMPStep& name = emit(APMPStep::Load, base, level);
        name.operands[0].kind = APMPOperand::Literal;
        name.operands[0].literal = &statement.arguments[0];
        name.operandCount = 1;
        emit(APMPStep::ToText, base);
        value(statement.arguments[1], level + 1, base + 1);
        emitFor(APMPStep::Define, statement, base, reg, level).flag =
            statement.functionName == u"50";
        next_ = mark;
    }

    // A list a command takes: a statement-list literal is counted and read
    // in place; any other value evaluated into `into`, whose elements are
    // kept when it is an array (failing with `code` otherwise, unless 0).
    // The literal's statements, or null for a list kept at run time.
    const List* listFrom(const Ref& argument, std::uint32_t level, std::uint32_t into,
                         int code) {
        if (isListLiteral(argument)) {
            pending_.push_back(-1);
            pending_.push_back(static_cast<std::int16_t>(level));
            return &listOf(argument);
        }
        value(argument, level, into);
        emit(APMPStep::TakeList, into).base = static_cast<std::uint32_t>(code);
        return nullptr;
    }

    // A loop's body, its statements known or kept for `kept` at run time.
    void loopBodyOf(const List* listed, std::uint32_t kept, std::uint32_t level,
                    std::uint32_t reg, std::vector<std::uint32_t>& continues,
                    std::vector<std::uint32_t>& breaks, std::vector<std::uint32_t>& returns) {
        if (listed) return loopBody(*listed, level, reg, continues, breaks, returns);
        emit(APMPStep::RunList, reg, level).base = kept;
        std::uint32_t at = follow(reg, APMPStep::LoopExit);
        continues.push_back(at);
        breaks.push_back(at);
        returns.push_back(at);
    }

    // A switch whose cases or bodies are not literals of the usual shape:
    // both lists taken as the command takes them, then run by one step.
    void keptSwitch(const APMPStatementValue& statement, std::uint32_t level, std::uint32_t reg) {
        const List& arguments = statement.arguments;
        std::uint32_t inner = level + 1;
        std::uint32_t mark = next_;
        std::uint32_t base = reserve(3);
        value(arguments[0], inner, base);
        bool literalCases = listFrom(arguments[1], inner, base + 1, 0) != nullptr;
        bool literalBodies = listFrom(arguments[2], inner, base + 2, 0) != nullptr;
        APMPStep& step = emitFor(APMPStep::Switch, statement, base, reg, level);
        step.operandCount = static_cast<std::uint8_t>((literalCases ? 1 : 0) | (literalBodies ? 2 : 0));
        next_ = mark;
    }

    static const List& listOf(const Ref& value) {
        return static_cast<const APMPStatementValue&>(*value).arguments;
    }

    // The names a for loop's body declares first, besides the loop's own,
    // when its condition and update, which run before that in an
    // iteration, only compute on literal names other than those: a scope
    // that holds them from the last iteration then cannot be told from a
    // fresh one, since they are undefined again before anything looks
    // them up. 0 otherwise.
    // A block's (no `loop`) are all it declares first.
    static std::uint8_t declaredFirst(const List* loop, const List& body) {
        if (body.empty() || !isStatement(body[0], u"41")) return 0;
        static const List kNone;
        const List& loopNames = loop ? listOf((*loop)[0]) : kNone;
        std::vector<const APMPString*> declared;
        auto among = [](const std::vector<const APMPString*>& names, const APMPString& name) {
            return std::any_of(names.begin(), names.end(),
                               [&](const APMPString* other) { return *other == name; });
        };
        constexpr std::size_t kMostDeclared = 16;
        for (const Ref& name : listOf(body[0])) {
            if (name->kind() != APMPKind::String) return 0;
            const APMPString& text = textOf(name);
            bool loopName = std::any_of(loopNames.begin(), loopNames.end(),
                                        [&](const Ref& other) { return textOf(other) == text; });
            if (!loopName && !among(declared, text)) declared.push_back(&text);
        }
        if (declared.empty() || declared.size() > kMostDeclared) return 0;
        if (loop && (!computesOnly((*loop)[1], declared, 0) || !computesOnly((*loop)[2], declared, 0)))
            return 0;
        return static_cast<std::uint8_t>(declared.size());
    }
    // Whether an expression only reads and assigns literal names not among
    // `names`, and otherwise computes on values.
    static bool computesOnly(const Ref& value, const std::vector<const APMPString*>& names,
                             int depth) {
        if (value->kind() != APMPKind::Statement) return true;
        constexpr int kDeepest = 32;
        if (depth > kDeepest) return false;
        const auto& statement = static_cast<const APMPStatementValue&>(*value);
        static const std::u16string_view kComputing[] = {
            u"0",  u"1",  u"10", u"16", u"18", u"19", u"20", u"21", u"23",
            u"25", u"26", u"27", u"28", u"30", u"37", u"39", u"44", u"45"};
        const APMPString& command = statement.functionName;
        const List& arguments = statement.arguments;
        std::size_t from = 0;
        if (command == u"15" || command == u"3") {
            if (arguments.size() != (command == u"15" ? 1u : 2u) ||
                arguments[0]->kind() != APMPKind::String)
                return false;
            const APMPString& name = textOf(arguments[0]);
            for (const APMPString* other : names)
                if (*other == name) return false;
            from = 1;
        } else if (std::find(std::begin(kComputing), std::end(kComputing), command) ==
                   std::end(kComputing)) {
            return false;
        }
        for (std::size_t i = from; i < arguments.size(); ++i)
            if (!computesOnly(arguments[i], names, depth + 1)) return false;
        return true;
    }

    // An array literal of a few texts: a for loop's names.
    static bool namesLiteral(const Ref& value) {
        constexpr std::size_t kMostNames = 16;
        if (!isStatement(value, u"7") || listOf(value).size() > kMostNames) return false;
        for (const Ref& name : listOf(value))
            if (name->kind() != APMPKind::String) return false;
        return true;
    }

    // Cases are compared in turn with the discriminant, kept in the register
    // after the case's; bodies run from the matched one on. A break in a
    // body ends the switch, any other control value leaves it.
    void switchStatement(const APMPStatementValue& statement, std::uint32_t level,
                         std::uint32_t reg) {
        static const APMPCommandSlot& strictlyEqual =
            *APMPCommandRegistrar::sharedInstance().slotFor(u"20");
        const List& arguments = statement.arguments;
        const List& cases = listOf(arguments[1]);
        const List& bodies = listOf(arguments[2]);
        std::uint32_t inner = level + 1;
        std::uint32_t mark = next_;
        std::uint32_t base = reserve(2);
        value(arguments[0], inner, base + 1);
        for (int list = 0; list < 2; ++list) {
            pending_.push_back(-1);
            pending_.push_back(static_cast<std::int16_t>(inner));
        }
        std::vector<std::uint32_t> matches;
        for (const Ref& candidate : cases) {
            APMPOperand source = operandInto(candidate, inner, base);
            APMPStep& step = emit(APMPStep::Compute, base, level);
            step.compute = strictlyEqual.compute;
            step.decide = strictlyEqual.decide;
            step.numberOp = APMPNumberOp::Equal;
            step.strict = true;
            step.base = base;
            step.operandCount = 2;
            step.operands[0] = source;
            step.operands[1].reg = base + 1;
            marksReads(step);
            matches.push_back(branchOn(base, false));
        }
        std::uint32_t unmatched = position();
        emit(APMPStep::Jump, reg);
        std::vector<std::uint32_t> exits;
        for (std::size_t i = 0; i < bodies.size(); ++i) {
            code_.steps[i < cases.size() ? matches[i] : unmatched].target = here();
            value(bodies[i], inner, reg);
            exits.push_back(follow(reg, APMPStep::SwitchExit));
        }
        std::uint32_t end = here();
        if (bodies.size() == cases.size()) code_.steps[unmatched].target = end;
        emit(APMPStep::Undefined, reg);
        std::uint32_t after = here();
        for (std::uint32_t at : exits) {
            code_.steps[at].target = after;
            code_.steps[at].breakTarget = end;
        }
        next_ = mark;
    }

    // Its steps run in a scope of its own holding the loop's names, entered
    // once and renewed between iterations.
    // Names that are not a literal of texts are kept at run time.
    void forLoop(const APMPStatementValue& statement, std::uint32_t level, std::uint32_t reg) {
        const List& arguments = statement.arguments;
        std::uint32_t inner = level + 1;
        std::uint32_t mark = next_;
        bool literalNames = namesLiteral(arguments[0]);
        std::uint32_t names = 0;
        if (literalNames) {
            // The names' list is evaluated: it and each name count.
            pending_.push_back(-1);
            pending_.push_back(static_cast<std::int16_t>(inner));
            for (std::size_t i = 0; i < listOf(arguments[0]).size(); ++i) pending_.push_back(-1);
        } else {
            names = reserve(1);
            value(arguments[0], inner, names);
            APMPStep& check = emit(APMPStep::TakeList, names);
            check.base = kAPMPErrorArgumentKind;
            check.flag = true;
        }
        std::uint32_t kept = isListLiteral(arguments[3]) ? 0 : reserve(1);
        const List* body = listFrom(arguments[3], inner, kept, kAPMPErrorArgumentKind);
        if (!literalNames) emit(APMPStep::Names, names);
        const std::uint32_t enterAt = position();
        APMPStep& enter = emit(APMPStep::EnterScope, reg, level);
        enter.statement = &statement;
        enter.flag = true;
        enter.list = literalNames ? 0 : names + 1;
        if (literalNames) {
            // Where the scope's names get their values from, looked up as
            // any variable is.
            enter.readsBegin = static_cast<std::uint32_t>(code_.arguments.size());
            for (const Ref& name : listOf(arguments[0]))
                setVariable(code_.arguments.emplace_back(), textOf(name));
            enter.readsEnd = static_cast<std::uint32_t>(code_.arguments.size());
        }
        enterScope(literalNames ? &listOf(arguments[0]) : nullptr, body);
        std::vector<std::uint32_t> continues, breaks, returns;
        std::uint32_t condition = here();
        test(arguments[1], inner, reg, false, breaks);
        loopBodyOf(body, kept, inner, reg, continues, breaks, returns);
        std::uint32_t renew = here();
        APMPStep& renewal = emit(APMPStep::Renew, reg);
        renewal.base =
            literalNames ? static_cast<std::uint32_t>(listOf(arguments[0]).size()) : 0;
        renewal.list = literalNames ? 0 : names + 1;
        renewal.statement = &statement;
        if (literalNames && body) renewal.declaredFirst = declaredFirst(&arguments, *body);
        code_.steps[enterAt].declaredFirst = renewal.declaredFirst;
        value(arguments[2], inner, reg);
        closeLoop(condition, renew, reg, continues, breaks, returns);
        emit(APMPStep::LeaveScope, reg);
        leaveScope();
        next_ = mark;
    }

    // How a loop over entries binds its name: 0 assigned, 1 immutable, 2
    // mutable, in a scope of each iteration's own; 3 more over the items
    // rather than the keys. -1 for other commands.
    static int entryBinding(const APMPString& command) {
        static const char16_t* const kCommands[] = {u"47", u"54", u"55", u"64", u"65", u"66"};
        for (int i = 0; i < 6; ++i)
            if (command == kCommands[i]) return i;
        return -1;
    }

    // The body runs for each entry up to its LeaveScope, every exit going
    // there with its control value, which the ForEach step then follows.
    void forEach(const APMPStatementValue& statement, std::uint32_t level, std::uint32_t reg,
                 int binding) {
        const List& arguments = statement.arguments;
        std::uint32_t inner = level + 1;
        std::uint32_t mark = next_;
        // The collection, then a name that is not a literal text and a
        // body kept at run time.
        bool literalName = arguments[0]->kind() == APMPKind::String;
        bool literalBody = isListLiteral(arguments[2]);
        std::uint32_t collection = reserve(literalName && literalBody ? 1 : 3);
        if (literalName)
            pending_.push_back(-1);
        else
            value(arguments[0], inner, collection + 1);
        value(arguments[1], inner, collection);
        const List* body = listFrom(arguments[2], inner, collection + 2, 0);
        if (!literalName) emit(APMPStep::ToText, collection + 1);
        std::uint32_t each = position();
        APMPStep& step = emit(APMPStep::ForEach, reg, level);
        step.base = collection;
        step.flag = binding >= 3;
        step.operandCount = static_cast<std::uint8_t>(binding % 3);
        step.name = literalName ? &textOf(arguments[0]) : nullptr;
        step.list = body ? 0 : collection + 3;
        // A body kept at run time is run from its register, which stays.
        if (body) next_ = mark;
        std::vector<std::uint32_t> continues, breaks, returns;
        loopBodyOf(body, collection + 2, inner, reg, continues, breaks, returns);
        next_ = mark;
        std::uint32_t leave = here();
        emit(APMPStep::LeaveScope, reg);
        code_.steps[each].target = leave;
        for (std::uint32_t at : continues) {
            code_.steps[at].target = leave;
            code_.steps[at].breakTarget = leave;
            code_.steps[at].returnTarget = leave;
        }
    }

    // A command given its evaluated arguments: each statement evaluated in
    // order into the next register, a literal taken as it is.
    void handled(const APMPStatementValue& statement, std::uint32_t level, std::uint32_t reg,
                 APMPStep::Kind kind) {
        const List& arguments = statement.arguments;
        std::uint32_t mark = next_;
        auto computed = static_cast<std::uint32_t>(std::count_if(
            arguments.begin(), arguments.end(),
            [](const Ref& argument) { return argument->kind() == APMPKind::Statement; }));
        std::uint32_t base = reserve(computed);
        std::uint32_t at = base;
        for (const Ref& argument : arguments) {
            if (argument->kind() == APMPKind::Statement)
                value(argument, level + 1, at++);
            else
                pending_.push_back(-1);
        }
        emitFor(kind, statement, base, reg, level);
        next_ = mark;
    }

    // A declaration of literal names, each a name the call binds where it is,
    // as a parameter is, when the call's scope holds just those. One that the
    // next statements assign a number keeps the number it held from the
    // last call, which they then write in place: nothing runs between that
    // could tell.
    void declare(const APMPStatementValue& statement, std::uint32_t level, std::uint32_t reg) {
        const auto begin = static_cast<std::uint32_t>(code_.arguments.size());
        for (const Ref& name : statement.arguments) {
            APMPOperand& operand = code_.arguments.emplace_back();
            operand.kind = APMPOperand::Variable;
            operand.name = &textOf(name);
            // Within a loop's or a block's scope, a name is declared there.
            operand.parameter = scopes_.empty() ? parameterNamed(*operand.name) : 0;
            operand.assignedNext =
                std::any_of(assignedNext_.begin(), assignedNext_.end(),
                            [&](const APMPString* assigned) { return *assigned == *operand.name; });
            pending_.push_back(-1);
        }
        // A step a name, the first counting what the statement counts, and
        // declaring them all as the machine runs it (`base` their end): a
        // loop on numbers takes each as a store. More names than such a loop
        // holds are one step, whatever their number.
        const auto end = static_cast<std::uint32_t>(code_.arguments.size());
        const std::uint32_t each =
            std::max<std::uint32_t>(1, (end - begin) / declarationSteps(end - begin));
        for (std::uint32_t at = begin; at == begin || at < end; at += each) {
            APMPStep& step = emitFor(APMPStep::Declare, statement, end, reg, level);
            step.readsBegin = at;
            step.readsEnd = std::min(at + each, end);
        }
    }

    void whileLoop(const APMPStatementValue& statement, std::uint32_t level, std::uint32_t reg) {
        const List& arguments = statement.arguments;
        std::uint32_t inner = level + 1;
        std::uint32_t mark = next_;
        // The run-first flag is taken as a truth before the body's list.
        bool literalFlag = arguments[2]->kind() == APMPKind::Boolean;
        std::uint32_t flag = 0;
        if (literalFlag) {
            pending_.push_back(-1);
        } else {
            flag = reserve(1);
            value(arguments[2], inner, flag);
            emit(APMPStep::Not, flag);
        }
        std::uint32_t kept = isListLiteral(arguments[3]) ? 0 : reserve(1);
        const List* body = listFrom(arguments[3], inner, kept, kAPMPErrorArgumentKind);
        // What comes before the loop is counted once, not per iteration.
        emit(APMPStep::Nop, reg);
        std::vector<std::uint32_t> firstContinues, continues, breaks, returns;
        std::uint32_t skip = 0;
        if (!literalFlag) skip = branchOn(flag, false);
        if (!literalFlag || static_cast<const APMPBooleanValue&>(*arguments[2]).value)
            loopBodyOf(body, kept, inner, reg, firstContinues, breaks, returns);
        std::uint32_t condition = here();
        if (!literalFlag) code_.steps[skip].target = condition;
        test(arguments[0], inner, reg, false, breaks);
        loopBodyOf(body, kept, inner, reg, continues, breaks, returns);
        std::uint32_t update = here();
        value(arguments[1], inner, reg);
        for (std::uint32_t at : firstContinues) code_.steps[at].target = condition;
        closeLoop(condition, update, reg, continues, breaks, returns);
        next_ = mark;
    }

    // Ends a loop's steps: back to its condition, then its value. A
    // continue goes to `update`, a break to its end, a return after it.
    void closeLoop(std::uint32_t condition, std::uint32_t update, std::uint32_t reg,
                   const std::vector<std::uint32_t>& continues,
                   const std::vector<std::uint32_t>& breaks,
                   const std::vector<std::uint32_t>& returns) {
        emit(APMPStep::Jump, reg).target = condition;
        std::uint32_t end = here();
        emit(APMPStep::Undefined, reg);
        std::uint32_t after = here();
        for (std::uint32_t at : continues) code_.steps[at].target = update;
        for (std::uint32_t at : breaks) {
            APMPStep& step = code_.steps[at];
            if (step.then & APMPStep::Branch)
                step.target = end;
            else
                step.breakTarget = end;
        }
        for (std::uint32_t at : returns) code_.steps[at].returnTarget = after;
        loopRanges_.push_back({condition, end});
        loopScopes_.push_back(scopes_);
    }

    // Each loop made to run on numbers where it can, its names bound by the
    // call where the scopes around it leave them so.
    void numberLoops() {
        for (std::size_t i = 0; i < loopRanges_.size(); ++i) {
            scopes_ = std::move(loopScopes_[i]);
            numberLoop(loopRanges_[i].first, loopRanges_[i].second);
        }
        scopes_.clear();
    }

    // The code of an element read or write by a number, which a number
    // loop does where the element is a number; 0 for other steps.
    static std::uint8_t elementCode(const APMPStep& step) {
        static const APMPCompute read =
            APMPCommandRegistrar::sharedInstance().slotFor(u"16")->compute;
        static const APMPCompute write =
            APMPCommandRegistrar::sharedInstance().slotFor(u"43")->compute;
        if (step.compute == read && step.operandCount == 2) return kReadCode;
        if (step.compute == write && step.operandCount == 3) return kWriteCode;
        return 0;
    }

    // Whether an element step reads or writes a property by a literal text
    // other than an array's length: a step on maps, which the machine takes.
    static bool namesProperty(const APMPStep& step) {
        return step.kind == APMPStep::Compute && elementCode(step) &&
               step.operands[1].kind == APMPOperand::Literal &&
               (*step.operands[1].literal)->kind() == APMPKind::String && !readsLength(step);
    }

    // An element read of "length", which a number loop takes as its
    // array's count: the loop runs only on arrays, and reads it each time,
    // as the steps that write elements may add some.
    static bool readsLength(const APMPStep& step) {
        return step.kind == APMPStep::Compute && elementCode(step) == kReadCode &&
               step.operands[1].kind == APMPOperand::Literal &&
               (*step.operands[1].literal)->kind() == APMPKind::String &&
               textOf(*step.operands[1].literal) == u"length";
    }

    // Where a break or continue made at `at` goes: its value passes through
    // steps that only pass it on (counting nothing) to the exit that takes
    // it. Zero when it goes elsewhere.
    std::uint32_t controlTarget(std::uint32_t at, std::uint32_t end) const {
        const std::vector<APMPStep>& steps = code_.steps;
        bool isBreak = steps[at].flag;
        for (std::uint32_t hop = 0, s = at; hop < 64 && s < end; ++hop) {
            const APMPStep& step = steps[s];
            if (s != at) {
                if (step.eventsEnd != step.eventsBegin) return 0;
                if (step.kind == APMPStep::Jump) {
                    s = step.target;
                    continue;
                }
                if (step.kind != APMPStep::Nop) return 0;
            }
            if (step.then & (APMPStep::Store | APMPStep::Branch)) return 0;
            if (step.then & APMPStep::ListExit) {
                s = step.target;
            } else if (step.then & APMPStep::LoopExit) {
                return isBreak ? step.breakTarget : step.target;
            } else if (step.then & APMPStep::SwitchExit) {
                if (isBreak) return step.breakTarget;
                s = step.target;
            } else {
                ++s;
            }
        }
        return 0;
    }

    // Makes the loop over steps [begin, end) run on numbers when the values
    // it stores are numbers. What each register may hold at each step is
    // followed along every path: an operand of a number step or a stored
    // value must be a number, a condition anything the loop makes; a step
    // that computes on other values keeps its value in the machine's
    // register, for other such steps and branches alone. 1 + the loop, or 0.
    std::uint32_t numberLoop(std::uint32_t begin, std::uint32_t end) {
        const std::uint32_t loop = numberLoopOf(begin, end);
        if (loop) code_.steps[begin].loop = loop;
        return loop;
    }

    std::uint32_t numberLoopOf(std::uint32_t begin, std::uint32_t end) {
        const std::vector<APMPStep>& steps = code_.steps;
        APMPNumberLoop loop;
        loop.begin = begin;
        loop.end = end;
        // The loop holds its variables and arrays by their names: a step on
        // a literal where a name would be (`"abc"[i]`, `"abc".length`) has
        // none, and leaves the loop to the machine.
        bool unnamed = false;
        auto variable = [&](const APMPString* name, bool stores) {
            if (!name) {
                unnamed = true;
                return std::uint32_t{0};
            }
            for (std::size_t i = 0; i < loop.names.size(); ++i)
                if (*loop.names[i] == *name) {
                    if (stores) loop.stored[i] = true;
                    return static_cast<std::uint32_t>(i);
                }
            loop.names.push_back(name);
            loop.stored.push_back(stores);
            return static_cast<std::uint32_t>(loop.names.size() - 1);
        };
        const std::uint32_t length = end - begin;
        // Its analysis stays small whatever a program nests: longer loops
        // and ones whose registers do not settle soon are left to the machine.
        constexpr std::uint32_t kMostSteps = 256;
        constexpr int kMostPasses = 16;
        if (length > kMostSteps || code_.registers > kMostValues) return 0;
        std::vector<std::uint32_t> controls(length, 0);
        std::uint32_t blockEnd = 0;
        // The inner for loops' first and last steps, each after those it is
        // within, and those whose last step is still to come, innermost last.
        std::vector<std::pair<std::uint32_t, std::uint32_t>> inners;
        std::vector<std::size_t> open;
        // Steps the loop cannot run, which it may hold only where no path
        // from its start reaches them but through a call.
        std::vector<std::uint32_t> foreign;
        for (std::uint32_t at = begin; at < end; ++at) {
            const APMPStep& step = steps[at];
            if (callsOut(step)) {
                // Within an inner for loop it would have to make that
                // loop's scope first.
                if (!open.empty()) return 0;
                continue;
            }
            switch (step.kind) {
                case APMPStep::Compute:
                    if (namesProperty(step)) return 0;
                    break;
                case APMPStep::Control:
                    controls[at - begin] = controlTarget(at, end);
                    if (controls[at - begin] <= begin || controls[at - begin] > end) return 0;
                    break;
                case APMPStep::Not:
                    break;
                case APMPStep::Load:
                case APMPStep::Nop:
                case APMPStep::Jump:
                case APMPStep::Undefined:
                    break;
                case APMPStep::Return:
                    // Leaves the loop, which hands it to the machine.
                    if (step.target < end) return 0;
                    continue;
                case APMPStep::MakeReturn:
                    // Makes the value a return out of a scope of the loop's
                    // own passes on: the machine makes it where the loop
                    // hands it the step.
                    continue;
                case APMPStep::Renew:
                    if (step.list) return 0;
                    // The inner for loop's scope is not made: nothing in it
                    // could keep it (see below).
                    if (!open.empty()) break;
                    loop.scopeNames = static_cast<std::int32_t>(step.base + step.declaredFirst);
                    break;
                case APMPStep::Declare:
                    // Of one name, which it makes undefined as a store would.
                    if (step.readsEnd - step.readsBegin != 1) return 0;
                    break;
                case APMPStep::EnterScope:
                    if (step.flag) {
                        // A for loop over at most one literal name, and no
                        // other scope.
                        if (step.list || loop.block || inners.size() == kMostInners ||
                            listOf(step.statement->arguments[0]).size() > 1)
                            return 0;
                        open.push_back(inners.size());
                        inners.push_back({at, 0});
                        break;
                    }
                    // A block that declares names first, whose scope a run
                    // kept: the loop runs it in that scope (see
                    // Machine::runInScope), one block and no other scope.
                    if (!step.declaredFirst || loop.block || !inners.empty()) return 0;
                    loop.block = at;
                    loop.blockNames = step.declaredFirst;
                    break;
                case APMPStep::LeaveScope:
                    if (!open.empty()) {
                        inners[open.back()].second = at;
                        open.pop_back();
                        break;
                    }
                    if (!loop.block || blockEnd) return 0;
                    blockEnd = at;
                    break;
                default:
                    foreign.push_back(at);
                    continue;
            }
            if (step.target > end || step.breakTarget > end) return 0;
        }
        auto successors = [&](std::uint32_t at, std::uint32_t* next) {
            const APMPStep& step = steps[at];
            int count = 0;
            if (step.kind == APMPStep::MakeReturn || callsOut(step)) return count;
            if (step.kind == APMPStep::Jump || step.kind == APMPStep::Return) {
                next[count++] = step.target;
            } else if (step.kind == APMPStep::Control) {
                next[count++] = controls[at - begin];
            } else {
                next[count++] = at + 1;
                if (step.then & APMPStep::Branch) next[count++] = step.target;
            }
            return count;
        };
        // The steps a run of the loop may reach from its start: those after
        // a call only the machine runs.
        std::vector<bool> reachable(length, false);
        {
            std::vector<std::uint32_t> work{begin};
            reachable[0] = true;
            while (!work.empty()) {
                const std::uint32_t at = work.back();
                work.pop_back();
                std::uint32_t next[2];
                const int count = successors(at, next);
                for (int k = 0; k < count; ++k) {
                    if (next[k] < begin || next[k] >= end || reachable[next[k] - begin]) continue;
                    reachable[next[k] - begin] = true;
                    work.push_back(next[k]);
                }
            }
        }
        auto reached = [&](std::uint32_t at) { return reachable[at - begin]; };
        for (std::uint32_t at : foreign)
            if (reached(at)) return 0;
        // Within its block, the loop only computes on numbers and jumps
        // within it; the names the block declares are its own.
        std::vector<const APMPString*> blockNames;
        if (loop.block) {
            if (!blockEnd) return 0;
            for (std::uint32_t at = loop.block + 1; at < blockEnd; ++at) {
                const APMPStep& step = steps[at];
                if (step.kind == APMPStep::Control || step.kind == APMPStep::Return ||
                    step.kind == APMPStep::MakeReturn || callsOut(step) ||
                    (step.kind == APMPStep::Compute &&
                     (elementCode(step) || step.numberOp == APMPNumberOp::None)))
                    return 0;
                if ((step.kind == APMPStep::Jump || (step.then & APMPStep::Branch)) &&
                    (step.target <= loop.block || step.target > blockEnd))
                    return 0;
                if (step.kind == APMPStep::Declare)
                    blockNames.push_back(code_.arguments[step.readsBegin].name);
            }
            auto mentions = [&](const APMPStep& step, const APMPString& name) {
                for (std::uint8_t i = 0; i < step.operandCount; ++i)
                    if (step.operands[i].kind == APMPOperand::Variable &&
                        *step.operands[i].name == name)
                        return true;
                if ((step.then & APMPStep::Store) && step.name && *step.name == name) return true;
                return step.kind == APMPStep::Declare &&
                       *code_.arguments[step.readsBegin].name == name;
            };
            for (std::uint32_t at = begin; at < end; ++at) {
                if (at > loop.block && at < blockEnd) continue;
                for (const APMPString* name : blockNames)
                    if (mentions(steps[at], *name)) return 0;
            }
        }
        // An element step whose array was read into its register first (an
        // index computed after it might have assigned the name): when
        // nothing between does, the step reads the name itself. The read
        // still counts; the register is the array's only for the machine.
        std::vector<std::uint32_t> loadsArrayFor(length, 0);
        for (std::uint32_t at = begin; at < end; ++at) {
            const APMPStep& step = steps[at];
            if (step.kind != APMPStep::Compute || !elementCode(step) ||
                step.operands[0].kind != APMPOperand::Register)
                continue;
            for (std::uint32_t j = at; j-- > begin;) {
                const APMPStep& before = steps[j];
                if (before.kind != APMPStep::Compute && before.kind != APMPStep::Load) break;
                if (before.then != APMPStep::None) break;
                if (before.reg != step.base) continue;
                if (before.kind == APMPStep::Load &&
                    before.operands[0].kind == APMPOperand::Variable)
                    loadsArrayFor[j - begin] = at;
                break;
            }
        }
        auto loadsArray = [&](std::uint32_t at) { return loadsArrayFor[at - begin] != 0; };
        // An element read whose value is the array the next element step
        // reads or writes, a row of an array of arrays: the loop holds the
        // row where its array holds it, when nothing that could change that
        // array runs before the step that uses it. Between them only loads,
        // number steps, element reads and jumps among them, none of which
        // writes its register, and no jump from elsewhere lands there.
        std::vector<std::uint32_t> rowFor(length, 0);
        std::vector<std::uint8_t> rowSlot(length, 0);
        std::uint32_t rows = 0;
        auto jumpsTo = [&](std::uint32_t at, std::uint32_t& target) {
            const APMPStep& step = steps[at];
            target = step.kind == APMPStep::Control ? controls[at - begin] : step.target;
            return step.kind == APMPStep::Jump || step.kind == APMPStep::Control ||
                   (step.then & APMPStep::Branch);
        };
        auto entersFromElsewhere = [&](std::uint32_t from, std::uint32_t to) {
            for (std::uint32_t at = begin; at < end; ++at) {
                std::uint32_t target;
                if (jumpsTo(at, target) && (at < from || at > to) && target > from &&
                    target <= to)
                    return true;
            }
            return false;
        };
        for (std::uint32_t at = begin; at < end; ++at) {
            const APMPStep& step = steps[at];
            if (step.kind != APMPStep::Compute || !elementCode(step) ||
                step.operands[0].kind != APMPOperand::Register)
                continue;
            for (std::uint32_t j = at; j-- > begin;) {
                const APMPStep& before = steps[j];
                const std::uint8_t code =
                    before.kind == APMPStep::Compute ? elementCode(before) : 0;
                if (before.kind == APMPStep::Compute && before.reg == step.base) {
                    if (code == kReadCode && before.then == APMPStep::None &&
                        !readsLength(before) && rows < kMostRows &&
                        !entersFromElsewhere(j, at)) {
                        rowFor[j - begin] = at;
                        rowSlot[j - begin] = static_cast<std::uint8_t>(kMostArrays + rows++);
                    }
                    break;
                }
                const bool passes =
                    before.kind == APMPStep::Jump ||
                    ((before.kind == APMPStep::Load ||
                      (before.kind == APMPStep::Compute && code != kWriteCode &&
                       (code || before.numberOp != APMPNumberOp::None))) &&
                     (before.then & ~APMPStep::Branch) == 0);
                if (!passes || before.reg == step.base) break;
            }
        }
        // What a register may hold: bits of these. A value other than a
        // number or a truth stays in the machine's register. No command
        // makes a break, a continue or a return, but a program can leave
        // one in an array or a name, from where an element read, a name or
        // a command that gives an operand back (a write gives its value)
        // hands it on: a value that may be one is marked so, and only such
        // a value ever leaves a list, a loop or a switch.
        constexpr std::uint8_t kNumber = 1, kTruth = 2, kUndefined = 4, kTagged = 8, kArray = 16,
                               kValue = 32, kRow = 64, kMayLeave = 128;
        const std::size_t registers = code_.registers;
        // The steps that run as the machine runs them: those that compute on
        // other values than numbers, found below.
        // The names the loop gives only truths, a negation's, a comparison's
        // or a literal's: held as 1 or 0, and read only for their truth.
        std::vector<const APMPString*> truthNames, otherNames;
        for (std::uint32_t at = begin; at < end; ++at) {
            const APMPStep& step = steps[at];
            if (!(step.then & APMPStep::Store) || !reached(at)) continue;
            const bool truth =
                step.kind == APMPStep::Not ||
                (step.kind == APMPStep::Compute && !elementCode(step) &&
                 apmp_detail::isTruthOperation(step.numberOp)) ||
                (step.kind == APMPStep::Load && step.operands[0].kind == APMPOperand::Literal &&
                 (*step.operands[0].literal)->kind() == APMPKind::Boolean);
            (truth ? truthNames : otherNames).push_back(step.name);
        }
        // A declared name is undefined, which a truth is never held as.
        std::vector<const APMPString*> declaredNames;
        for (std::uint32_t at = begin; at < end; ++at)
            if (steps[at].kind == APMPStep::Declare && reached(at))
                declaredNames.push_back(code_.arguments[steps[at].readsBegin].name);
        otherNames.insert(otherNames.end(), declaredNames.begin(), declaredNames.end());
        auto named = [](const std::vector<const APMPString*>& names, const APMPString* name) {
            return std::any_of(names.begin(), names.end(),
                               [&](const APMPString* other) { return *other == *name; });
        };
        for (const APMPString* name : otherNames)
            if (named(truthNames, name)) return 0;
        auto holdsTruth = [&](const APMPOperand& operand) {
            return operand.kind == APMPOperand::Variable && named(truthNames, operand.name);
        };
        // What a load of a literal or a variable gives: a truth for `true`,
        // `false` and the names given only truths, else a number.
        auto loaded = [&](const APMPOperand& source) {
            return holdsTruth(source) || (source.kind == APMPOperand::Literal &&
                                          (*source.literal)->kind() == APMPKind::Boolean)
                       ? kTruth
                       : kNumber;
        };
        std::vector<bool> general(length, false);
        for (std::uint32_t at = begin; at < end; ++at)
            general[at - begin] = reached(at) && steps[at].kind == APMPStep::Compute &&
                                  steps[at].numberOp == APMPNumberOp::None &&
                                  !elementCode(steps[at]);
        // An inner for loop runs without its scope: nothing in it may look
        // at that scope (a step on values, a declaration, a return), and
        // it is entered only at its start and left only at its end, where
        // the outer name's value comes back. A step handed back within it
        // runs in a scope made then (see Machine::runOnNumbers).
        if (!open.empty()) return 0;
        // Per inner loop, its name, or null.
        std::vector<const APMPString*> innerNames;
        for (auto [enter, leave] : inners) {
            const List& names = listOf(steps[enter].statement->arguments[0]);
            innerNames.push_back(names.empty() ? nullptr : &textOf(names[0]));
        }
        // The innermost inner loop a step is in, past its first step: 1 +
        // its index. One within another comes after it.
        auto innerOf = [&](std::uint32_t at) -> std::size_t {
            std::size_t inside = 0;
            for (std::size_t i = 0; i < inners.size(); ++i)
                if (at > inners[i].first && at <= inners[i].second) inside = i + 1;
            return inside;
        };
        for (std::uint32_t at = begin; !inners.empty() && at < end; ++at) {
            const APMPStep& step = steps[at];
            const std::size_t inside = innerOf(at);
            std::uint32_t target = 0;
            if (inside && at < inners[inside - 1].second &&
                (general[at - begin] || step.kind == APMPStep::Return ||
                 step.kind == APMPStep::MakeReturn || step.kind == APMPStep::Declare))
                return 0;
            if (jumpsTo(at, target) && innerOf(target) != inside) return 0;
        }
        // Whether an element write by a number writes a truth: `true`,
        // `false` or what a comparison gave, which the array holds as a
        // truth value.
        auto writesTruth = [&](const APMPStep& step, const std::uint8_t* state) {
            if (step.kind != APMPStep::Compute || elementCode(step) != kWriteCode) return false;
            const APMPOperand& value = step.operands[2];
            if (value.kind == APMPOperand::Literal)
                return (*value.literal)->kind() == APMPKind::Boolean;
            return value.kind == APMPOperand::Register && state[step.base + 2] == kTruth;
        };
        auto mayLeave = [&](const APMPStep& step, const std::uint8_t* state) {
            const std::uint8_t element = elementCode(step);
            if (element == kReadCode) return true;
            for (std::uint8_t i = element == kWriteCode ? 2 : 0; i < step.operandCount; ++i) {
                const APMPOperand& operand = step.operands[i];
                if (operand.kind == APMPOperand::Variable ||
                    (operand.kind == APMPOperand::Register && (state[step.base + i] & kMayLeave)))
                    return true;
            }
            return false;
        };
        auto transfer = [&](const APMPStep& step, std::uint8_t* state) {
            switch (step.kind) {
                case APMPStep::Compute:
                    state[step.reg] =
                        general[static_cast<std::uint32_t>(&step - steps.data()) - begin]
                            ? static_cast<std::uint8_t>(kValue |
                                                        (mayLeave(step, state) ? kMayLeave : 0))
                        : rowFor[static_cast<std::uint32_t>(&step - steps.data()) - begin] ? kRow
                        : apmp_detail::isTruthOperation(step.numberOp) || writesTruth(step, state)
                            ? kTruth
                            : kNumber;
                    break;
                case APMPStep::Load: {
                    const APMPOperand& source = step.operands[0];
                    if (source.kind == APMPOperand::Register)
                        state[step.reg] = state[source.reg];
                    else if (loadsArray(static_cast<std::uint32_t>(&step - steps.data())))
                        state[step.reg] = kArray;
                    else
                        state[step.reg] = loaded(source);
                    break;
                }
                case APMPStep::Not:
                    state[step.reg] = kTruth;
                    break;
                case APMPStep::Undefined:
                case APMPStep::Declare:
                    state[step.reg] = kUndefined;
                    break;
                default:
                    break;
            }
        };
        std::vector<std::uint8_t> in(std::size_t{length} * registers, 0);
        std::vector<std::uint8_t> out(registers);
        // Whether an operand is a number wherever the step runs: a variable
        // the loop holds is one, which it checks when it starts.
        auto isNumber = [&](const APMPStep& step, std::uint8_t i, const std::uint8_t* state) {
            const APMPOperand& source = step.operands[i];
            if (source.kind == APMPOperand::Literal)
                return (*source.literal)->kind() == APMPKind::Number;
            return source.kind == APMPOperand::Variable || state[step.base + i] == kNumber;
        };
        // Whether the register an element read writes is next read by a step
        // on values, which takes the element as it is.
        auto readForValues = [&](std::uint32_t at) {
            const std::uint32_t reg = steps[at].reg;
            for (std::uint32_t s = at + 1; s < end; ++s) {
                const APMPStep& next = steps[s];
                if (next.kind != APMPStep::Compute && next.kind != APMPStep::Load) return false;
                for (std::uint8_t i = 0; i < next.operandCount; ++i)
                    if (next.operands[i].kind == APMPOperand::Register &&
                        (next.kind == APMPStep::Load ? next.operands[i].reg : next.base + i) == reg)
                        return next.kind == APMPStep::Compute && general[s - begin];
                if (next.reg == reg || next.then != APMPStep::None) return false;
            }
            return false;
        };
        // A step whose operands may be other values than numbers becomes one
        // on values, which changes what its register holds: until it settles,
        // within a few passes (a chain of them settles in two or three).
        constexpr int kMostSettling = 4;
        for (int settling = 0;; ++settling) {
            if (settling >= kMostSettling) return 0;
            std::fill(in.begin(), in.end(), 0);
            int rounds = 0;
            for (bool changed = true; changed;) {
            if (++rounds > kMostPasses) return 0;
            changed = false;
            for (std::uint32_t at = begin; at < end; ++at) {
                if (!reached(at)) continue;
                std::copy_n(&in[(at - begin) * registers], registers, out.begin());
                transfer(steps[at], out.data());
                std::uint32_t next[2];
                int count = successors(at, next);
                for (int k = 0; k < count; ++k) {
                    if (next[k] >= end) continue;
                    std::uint8_t* into = &in[(next[k] - begin) * registers];
                    for (std::size_t r = 0; r < registers; ++r)
                        if ((into[r] | out[r]) != into[r]) {
                            into[r] |= out[r];
                            changed = true;
                        }
                }
            }
            }
            bool settled = true;
            for (std::uint32_t at = begin; at < end; ++at) {
                const APMPStep& step = steps[at];
                if (step.kind != APMPStep::Compute || general[at - begin] || !reached(at))
                    continue;
                const std::uint8_t* state = &in[(at - begin) * registers];
                std::uint8_t element = elementCode(step);
                bool values = false;
                for (std::uint8_t i = element ? (readsLength(step) ? 2 : 1) : 0;
                     i < step.operandCount; ++i)
                    if (!isNumber(step, i, state) && !(i == 2 && writesTruth(step, state)))
                        values = true;
                if (element == kReadCode && step.then == APMPStep::None && readForValues(at))
                    values = true;
                if (values) {
                    general[at - begin] = true;
                    settled = false;
                }
            }
            if (settled) break;
        }
        struct Pending {
            int kind;  // 0 variable, 1 register, 2 constant, 3 array
            std::uint32_t index;
        };
        auto array = [&](const APMPString* name) {
            if (!name) {
                unnamed = true;
                return std::uint32_t{0};
            }
            for (std::size_t i = 0; i < loop.arrays.size(); ++i)
                if (*loop.arrays[i] == *name) return static_cast<std::uint32_t>(i);
            loop.arrays.push_back(name);
            return static_cast<std::uint32_t>(loop.arrays.size() - 1);
        };
        std::vector<std::array<Pending, 4>> places(length);
        std::vector<std::array<std::uint8_t, 3>> froms(length, {0, 0, 0});
        std::vector<bool> truths(length, false);
        loop.handBack.push_back(0);
        // A register that may hold a truth or a number where a step only
        // stores it (as after `a && b || c`) is tagged with which it holds:
        // a truth is handed back to the machine to store.
        std::vector<bool> tagged(registers, false);
        for (std::uint32_t at = begin; at < end; ++at) {
            const APMPStep& step = steps[at];
            const std::uint8_t* state = &in[(at - begin) * registers];
            if (reached(at) && step.kind == APMPStep::Nop && (step.then & APMPStep::Store) &&
                state[step.reg] == (kNumber | kTruth))
                tagged[step.reg] = true;
        }
        // Whether a step handed back reads a register that the loop did not
        // check it for, as it checks the operands of the steps it runs: a
        // return's value, a call's function and arguments.
        auto readsHeld = [&](const APMPStep& step, std::size_t r) {
            if (step.kind == APMPStep::Return || step.kind == APMPStep::MakeReturn)
                return r == step.reg;
            return callsOut(step) && r >= step.base;
        };
        // What the machine is given for the registers where a step is
        // handed back.
        auto handsBack = [&](const std::uint8_t* state, std::uint32_t at) {
            for (std::size_t r = 0; r < registers; ++r) {
                std::uint8_t holds = state[r];
                if (holds == 0) continue;
                if (holds == kArray) {
                    // The array of the element step it was read for, which
                    // has not run yet: else nothing reads the register.
                    std::uint32_t load = at;
                    while (load-- > begin)
                        if (loadsArray(load) && steps[load].reg == r &&
                            loadsArrayFor[load - begin] >= at)
                            break;
                    if (load < begin || load >= at) continue;
                    holds = static_cast<std::uint8_t>(kArray + array(steps[load].operands[0].name));
                } else if (holds == kRow) {
                    // The row of the element step it was read for, which
                    // has not run yet: else nothing reads the register.
                    std::uint32_t row = at;
                    while (row-- > begin)
                        if (rowFor[row - begin] && steps[row].reg == r) break;
                    if (row < begin || rowFor[row - begin] < at) continue;
                    holds = static_cast<std::uint8_t>(kArray + rowSlot[row - begin]);
                } else if ((holds & ~kMayLeave) == kValue) {
                    continue;  // already in the machine's register
                } else if ((holds & kValue) && (holds & (kNumber | kTruth | kUndefined)) &&
                           readsHeld(steps[at], r)) {
                    // A value the machine holds or one the loop holds, by
                    // the path taken (`c ? 7 : typeof x`), which the step
                    // handed back reads: the loop cannot tell the machine
                    // which it is.
                    return false;
                } else if (holds & (kValue | kArray | kRow)) {
                    // Where it may hold a value, an array or a row, or
                    // something else, no step reads it before it is written
                    // again: a step that did would have kept the loop from
                    // being made.
                    continue;
                } else if (holds == (kNumber | kTruth) && tagged[r]) {
                    holds = kTagged;
                } else if (holds != kNumber && holds != kTruth && holds != kUndefined) {
                    return false;
                }
                loop.held.push_back({static_cast<std::uint32_t>(r), holds});
            }
            return true;
        };
        for (std::uint32_t at = begin; at < end; ++at) {
            const APMPStep& step = steps[at];
            const std::uint8_t* state = &in[(at - begin) * registers];
            auto& place = places[at - begin];
            // A call is handed back with the registers as the machine would
            // hold them; what only the machine reaches, the loop never runs.
            if (!reached(at) || callsOut(step)) {
                if (reached(at) && !handsBack(state, at)) return 0;
                loop.callsOut = loop.callsOut || reached(at);
                loop.handBack.push_back(static_cast<std::uint32_t>(loop.held.size()));
                continue;
            }
            auto operand = [&](const APMPOperand& source, std::uint32_t reg, Pending& into) {
                switch (source.kind) {
                    case APMPOperand::Variable:
                        into = {0, variable(source.name, false)};
                        return true;
                    case APMPOperand::Literal:
                        if ((*source.literal)->kind() != APMPKind::Number) return false;
                        loop.constants.push_back(
                            static_cast<const APMPNumberValue&>(**source.literal).value);
                        into = {2, static_cast<std::uint32_t>(loop.constants.size() - 1)};
                        return true;
                    default:
                        into = {1, reg};
                        return state[reg] == kNumber;
                }
            };
            std::uint8_t element = step.kind == APMPStep::Compute ? elementCode(step) : 0;
            // A truth is read where it is held only by a load or a negation.
            if (step.kind == APMPStep::Compute)
                for (std::uint8_t i = 0; i < step.operandCount; ++i)
                    if (holdsTruth(step.operands[i])) return 0;
            switch (step.kind) {
                case APMPStep::Compute: {
                    if (general[at - begin]) {
                        // It stores nothing, and leaves nothing when what it
                        // gives may be a break: those the machine does. Its
                        // array is read by its name.
                        const std::uint8_t leaves = mayLeave(step, state) ? kExits : 0;
                        if ((step.then & ~APMPStep::Branch & ~(kExits & ~leaves)) ||
                            (element && step.operands[0].kind == APMPOperand::Register) ||
                            tagged[step.reg])
                            return 0;
                        for (std::uint8_t i = 0; i < step.operandCount; ++i) {
                            const std::uint32_t reg = step.base + i;
                            if (step.operands[i].kind != APMPOperand::Register)
                                froms[at - begin][i] = 1;  // its name is found below
                            else if ((state[reg] & ~kMayLeave) == kValue)
                                froms[at - begin][i] = 2;
                            else if (state[reg] == kNumber)
                                place[i] = {1, reg};
                            else
                                return 0;
                        }
                        break;
                    }
                    for (std::uint8_t i = element ? (readsLength(step) ? 2 : 1) : 0;
                         i < step.operandCount; ++i) {
                        if (i == 2 && writesTruth(step, state)) {
                            truths[at - begin] = true;
                            if (step.operands[2].kind == APMPOperand::Register) {
                                place[2] = {1, step.base + 2u};
                            } else {
                                loop.constants.push_back(
                                    static_cast<const APMPBooleanValue&>(**step.operands[2].literal)
                                            .value
                                        ? 1
                                        : 0);
                                place[2] = {2,
                                            static_cast<std::uint32_t>(loop.constants.size() - 1)};
                            }
                            continue;
                        }
                        if (!operand(step.operands[i], static_cast<std::uint32_t>(step.base + i),
                                     place[i]))
                            return 0;
                    }
                    // A read only branched on takes a truth element's truth.
                    if (element == kReadCode && step.spent &&
                        step.then == APMPStep::Branch)
                        truths[at - begin] = true;
                    if (element) {
                        const APMPString* name = step.operands[0].name;
                        std::uint32_t container = 0;
                        if (step.operands[0].kind == APMPOperand::Register) {
                            std::uint32_t from = at;
                            while (from-- > begin && loadsArrayFor[from - begin] != at &&
                                   rowFor[from - begin] != at) {
                            }
                            if (from < begin) return 0;
                            if (rowFor[from - begin] == at) {
                                if (state[step.base] != kRow) return 0;
                                container = rowSlot[from - begin];
                            } else {
                                if (state[step.base] != kArray) return 0;
                                name = steps[from].operands[0].name;
                            }
                        }
                        if (rowFor[at - begin]) place[2] = {3, rowSlot[at - begin]};
                        place[0] = {3, container ? container : array(name)};
                        if (!handsBack(state, at)) return 0;
                    }
                    break;
                }
                case APMPStep::Load:
                    if (step.operands[0].kind == APMPOperand::Register) {
                        if (state[step.operands[0].reg] == 0 ||
                            (state[step.operands[0].reg] & (kArray | kRow | kValue)))
                            return 0;
                        place[0] = {1, step.operands[0].reg};
                    } else if (loadsArray(at)) {
                        array(step.operands[0].name);
                    } else if (step.operands[0].kind == APMPOperand::Literal &&
                               (*step.operands[0].literal)->kind() == APMPKind::Boolean) {
                        loop.constants.push_back(
                            static_cast<const APMPBooleanValue&>(**step.operands[0].literal).value
                                ? 1
                                : 0);
                        place[0] = {2, static_cast<std::uint32_t>(loop.constants.size() - 1)};
                    } else if (!operand(step.operands[0], 0, place[0])) {
                        return 0;
                    }
                    break;
                case APMPStep::Not:
                    if (step.operandCount) {
                        place[0] = {0, variable(step.operands[0].name, false)};
                        break;
                    }
                    if (state[step.reg] == 0 || (state[step.reg] & (kArray | kRow | kValue))) return 0;
                    place[0] = {1, step.reg};
                    break;
                case APMPStep::Return:
                case APMPStep::MakeReturn:
                    if (!handsBack(state, at)) return 0;
                    break;
                case APMPStep::Declare:
                    place[3] = {0, variable(code_.arguments[step.readsBegin].name, true)};
                    break;
                case APMPStep::EnterScope:
                    for (std::size_t i = 0; i < inners.size(); ++i)
                        if (at == inners[i].first && innerNames[i])
                            place[0] = {0, variable(innerNames[i], false)};
                    break;
                case APMPStep::LeaveScope:
                    for (std::size_t i = 0; i < inners.size(); ++i)
                        if (at == inners[i].second && innerNames[i])
                            place[3] = {0, variable(innerNames[i], true)};
                    break;
                default:
                    break;
            }
            std::uint8_t after[256];
            if (registers > sizeof after) return 0;
            std::copy_n(state, registers, after);
            transfer(step, after);
            bool checksTruth = step.kind == APMPStep::Nop && (step.then & APMPStep::Store) &&
                               tagged[step.reg] && after[step.reg] == (kNumber | kTruth);
            if (checksTruth && !handsBack(state, at)) return 0;
            if ((step.then & APMPStep::Store) && after[step.reg] != kNumber && !checksTruth &&
                !(after[step.reg] == kTruth && named(truthNames, step.name)))
                return 0;
            if ((step.then & APMPStep::Branch) && after[step.reg] == 0) return 0;
            // A value the loop does not hold is branched on, stored, or left
            // when it may be a break, by only the steps on values, or by a
            // return it hands back.
            const std::uint8_t then =
                (after[step.reg] & kMayLeave) ? step.then : step.then & ~kExits;
            if (!general[at - begin] && then != APMPStep::None && (after[step.reg] & kValue) &&
                step.kind != APMPStep::Return && step.kind != APMPStep::MakeReturn)
                return 0;
            if (step.then & APMPStep::Store) place[3] = {0, variable(step.name, true)};
            loop.handBack.push_back(static_cast<std::uint32_t>(loop.held.size()));
        }
        if (unnamed) return 0;
        // A name is either a number, an array or a value throughout.
        for (const APMPString* name : loop.arrays)
            for (const APMPString* number : loop.names)
                if (*name == *number) return 0;
        // A step on values reads a name the loop holds from the loop, and any
        // other as the machine does.
        for (std::uint32_t at = begin; at < end; ++at) {
            if (!general[at - begin]) continue;
            const APMPStep& step = steps[at];
            for (std::uint8_t i = 0; i < step.operandCount; ++i) {
                if (step.operands[i].kind != APMPOperand::Variable) continue;
                for (std::size_t n = 0; n < loop.names.size(); ++n)
                    if (*loop.names[n] == *step.operands[i].name) {
                        places[at - begin][i] = {0, static_cast<std::uint32_t>(n)};
                        froms[at - begin][i] = 0;
                    }
            }
        }
        // The inner loop's name is a number, as the outer one's, and only
        // that.
        std::vector<std::uint32_t> saved(inners.size(), 0);
        for (std::size_t i = 0; i < inners.size(); ++i) {
            const APMPString* name = innerNames[i];
            if (!name) continue;
            if (named(truthNames, name) || named(declaredNames, name)) return 0;
            saved[i] = static_cast<std::uint32_t>(loop.constants.size());
            loop.constants.push_back(0);
        }
        // Variables first, then registers, then constants.
        std::uint32_t variables = static_cast<std::uint32_t>(loop.names.size());
        std::uint32_t constants = variables + code_.registers;
        auto index = [&](const Pending& p) -> std::uint32_t {
            return p.kind == 0 || p.kind == 3 ? p.index
                   : p.kind == 2              ? constants + p.index
                                              : variables + p.index;
        };
        for (std::uint32_t at = begin; at < end; ++at) {
            const APMPStep& step = steps[at];
            const auto& place = places[at - begin];
            APMPNumberLoop::Place out;
            out.result = static_cast<std::uint32_t>(variables + step.reg);
            if (!reached(at) || callsOut(step)) {
                // Handed back as a return is, counted by the machine.
                out.code = kReturnCode;
                out.counted = step.eventsEnd != step.eventsBegin ? step.counted : 0;
                out.deepest = step.deepest;
                loop.places.push_back(out);
                continue;
            }
            for (int i = 0; i < 3; ++i) out.operand[i] = index(place[i]);
            if ((step.then & APMPStep::Store) || step.kind == APMPStep::Declare)
                out.store = static_cast<std::int32_t>(place[3].index);
            out.target = step.target - begin;
            std::copy_n(froms[at - begin].begin(), 3, out.from);
            switch (step.kind) {
                case APMPStep::Compute:
                    out.code = general[at - begin] ? kGeneralCode
                               : rowFor[at - begin] ? kRowCode
                               : elementCode(step) ? elementCode(step)
                                                   : static_cast<std::uint8_t>(step.numberOp);
                    break;
                case APMPStep::Load:
                    out.code = loadsArray(at) ? kNopCode : kLoadCode;
                    break;
                case APMPStep::Not:
                    out.code = kNotCode;
                    break;
                case APMPStep::Jump:
                    out.code = kJumpCode;
                    break;
                case APMPStep::Control:
                    out.code = kJumpCode;
                    out.target = controls[at - begin] - begin;
                    break;
                case APMPStep::Undefined:
                case APMPStep::Declare:
                    out.code = kUndefinedCode;
                    break;
                case APMPStep::Return:
                case APMPStep::MakeReturn:
                    out.code = kReturnCode;
                    break;
                default:
                    out.code = kNopCode;
            }
            // The inner loop keeps the outer name's value where it starts,
            // and gives it back where it ends.
            for (std::size_t i = 0; i < inners.size(); ++i) {
                if (!innerNames[i] || (at != inners[i].first && at != inners[i].second)) continue;
                out.code = kLoadCode;
                out.result = constants + saved[i];
                if (at == inners[i].second) {
                    out.operand[0] = constants + saved[i];
                    out.store = static_cast<std::int32_t>(place[3].index);
                }
            }
            out.branch = (step.then & APMPStep::Branch) != 0;
            out.flag = step.flag;
            out.truth = truths[at - begin];
            out.length = !general[at - begin] && readsLength(step);
            bool writes = step.kind == APMPStep::Compute || step.kind == APMPStep::Load ||
                          step.kind == APMPStep::Not || step.kind == APMPStep::Undefined;
            if (writes && tagged[step.reg]) {
                std::uint8_t holds = kTruth;
                if (step.kind == APMPStep::Load)
                    holds = step.operands[0].kind == APMPOperand::Register || loadsArray(at)
                                ? 0
                                : loaded(step.operands[0]);
                else if (step.kind == APMPStep::Compute &&
                         !apmp_detail::isTruthOperation(step.numberOp))
                    // An element write gives what it writes, a truth or a number.
                    holds = elementCode(step) == kWriteCode && out.truth ? kTruth : kNumber;
                if (holds == 0 || step.kind == APMPStep::Undefined) return 0;
                out.tag = holds == kTruth ? 1 : 2;
                out.tagged = step.reg;
            }
            out.checksTruth =
                step.kind == APMPStep::Nop && (step.then & APMPStep::Store) && tagged[step.reg];
            out.special = out.checksTruth || out.code >= kReadCode;
            out.counted = step.eventsEnd != step.eventsBegin ? step.counted : 0;
            out.deepest = step.deepest;
            loop.places.push_back(out);
        }
        // A step goes straight past the jumps and empty steps after it that
        // count nothing.
        auto passes = [](const APMPNumberLoop::Place& place) {
            return (place.code == kJumpCode || place.code == kNopCode) && place.counted == 0 &&
                   place.deepest < 0 && !place.branch && place.store < 0 && !place.checksTruth;
        };
        for (std::uint32_t i = 0; i < loop.places.size(); ++i) {
            std::uint32_t next = i + 1;
            for (int hop = 0; hop < 8 && next < loop.places.size() && passes(loop.places[next]);
                 ++hop)
                next = loop.places[next].code == kJumpCode ? loop.places[next].target : next + 1;
            loop.places[i].next = next;
        }
        // An undefined value the next step overwrites unread (a loop's empty
        // update) counts with the step before it, which does its checks
        // after its own where they are taken one by one.
        const std::uint32_t size = static_cast<std::uint32_t>(loop.places.size());
        for (std::uint32_t i = 0; i < size; ++i) {
            APMPNumberLoop::Place& place = loop.places[i];
            std::uint32_t u = place.next;
            bool truth = place.code >= static_cast<std::uint8_t>(APMPNumberOp::Less) &&
                         place.code <= static_cast<std::uint8_t>(APMPNumberOp::NotEqual);
            if (u >= size || u == i || place.branch || place.special || truth ||
                place.code == kJumpCode)
                continue;
            const APMPNumberLoop::Place& undefined = loop.places[u];
            if (undefined.code != kUndefinedCode || undefined.branch || undefined.store >= 0 ||
                undefined.tag || undefined.special || undefined.next >= size)
                continue;
            const APMPNumberLoop::Place& after = loop.places[undefined.next];
            bool overwrites = after.result == undefined.result && !after.special &&
                              after.code != kNotCode && after.code != kNopCode &&
                              after.code != kJumpCode;
            for (std::uint32_t operand : after.operand)
                if (operand == undefined.result) overwrites = false;
            if (!overwrites) continue;
            place.absorbed = u + 1;
            place.counted = static_cast<std::uint32_t>(place.counted + undefined.counted);
            place.deepest = std::max(place.deepest, undefined.deepest);
            place.next = undefined.next;
        }
        skipDeadPlaces(loop.places);
        // Leaving the loop and coming back to its start are places of their
        // own after the last: a run looks at where it is only where it goes.
        const std::uint32_t exit = size, back = size + 1;
        auto lead = [&](std::uint32_t& to) { to = to == 0 ? back : std::min(to, exit); };
        // A comparison for sameness only branched on, whose operands need
        // no look-up.
        auto comparesHeld = [&](const APMPNumberLoop::Place& place) {
            const APMPStep& step = code_.steps[begin + (&place - loop.places.data())];
            if (!step.strict || !step.spent || !place.branch || step.operandCount != 2 ||
                place.absorbed)
                return false;
            for (int i = 0; i < 2; ++i)
                if (place.from[i] == 1 && step.operands[i].kind != APMPOperand::Literal)
                    return false;
            return true;
        };
        // An element read whose key is not a literal text, its container a
        // variable or a literal, not branched on.
        auto readsByNumber = [&](const APMPNumberLoop::Place& place) {
            const APMPStep& step = code_.steps[begin + (&place - loop.places.data())];
            const APMPOperand& key = step.operands[1];
            return elementCode(step) == kReadCode && place.from[0] == 1 && !place.branch &&
                   !place.absorbed && step.then == APMPStep::None &&
                   !(key.kind == APMPOperand::Literal &&
                     (*key.literal)->kind() != APMPKind::Number);
        };
        for (APMPNumberLoop::Place& place : loop.places) {
            bool truth = place.code >= static_cast<std::uint8_t>(APMPNumberOp::Less) &&
                         place.code <= static_cast<std::uint8_t>(APMPNumberOp::NotEqual);
            if (truth && !place.branch) place.target = place.next;
            if (place.code == kJumpCode || truth || place.branch) lead(place.target);
            lead(place.next);
            place.into = place.store >= 0 ? static_cast<std::uint32_t>(place.store) : place.result;
            if (place.tagged != kMostValues) place.special = true;
            place.handler = place.checksTruth || place.tagged != kMostValues ? kSpecialHandler
                            : place.code < kLoadHandler
                                ? place.code
                                : static_cast<std::uint8_t>(kLoadHandler + place.code - kLoadCode);
            if (place.code == kGeneralCode)
                place.handler = comparesHeld(place)    ? kSameHandler
                                : readsByNumber(place) ? kElementHandler
                                                       : kGeneralHandler;
            if (place.code == kReturnCode) place.handler = kReturnHandler;
            if (place.code == kRowCode) place.handler = kRowHandler;
            bool value = place.handler == kLoadHandler ||
                         (place.handler < kLoadHandler && !truth && place.handler != 0);
            if (value && !place.branch && place.next == back)
                place.handler = static_cast<std::uint8_t>(place.handler + kBackHandlers);
        }
        loop.undefinedUnsafe = undefinedUnsafe(loop.places, loop.names.size());
        for (std::size_t n = 0; n < inners.size(); ++n) {
            APMPNumberLoop::Inner inner;
            inner.enter = inners[n].first - begin;
            inner.leave = inners[n].second - begin;
            if (innerNames[n]) {
                inner.saved = constants + saved[n];
                for (std::uint32_t i = 0; i < loop.names.size(); ++i)
                    if (*loop.names[i] == *innerNames[n]) inner.name = i;
            }
            loop.inners.push_back(inner);
        }
        // What a declaration makes undefined must not reach an equality.
        for (std::size_t i = 0; i < loop.names.size(); ++i) {
            const bool declares = named(declaredNames, loop.names[i]);
            if (declares && loop.undefinedUnsafe[i]) return 0;
            loop.declared.push_back(!declares ? 0 : named(blockNames, loop.names[i]) ? 2 : 1);
        }
        for (std::uint8_t code : {kExitCode, kBackCode}) {
            APMPNumberLoop::Place place;
            place.code = code;
            place.handler = static_cast<std::uint8_t>(kLoadHandler + code - kLoadCode);
            loop.places.push_back(place);
        }
        loop.caches.resize(loop.names.size());
        loop.arrayCaches.resize(loop.arrays.size());
        for (std::size_t i = 0; i < loop.names.size(); ++i)
            loop.own.push_back(ownCache(*loop.names[i], loop.stored[i]));
        for (const APMPString* name : loop.arrays) loop.arrayOwn.push_back(ownCache(*name, false));
        // A block's own names are never where the call binds its locals,
        // nor, within a loop's or a block's scope, the names the loop
        // declares, which that scope holds once declared.
        for (std::size_t i = 0; i < loop.names.size(); ++i) {
            const bool scoped = loop.declared[i] == 2 || (loop.declared[i] && !scopes_.empty());
            loop.parameters.push_back(scoped ? 0 : parameterNamed(*loop.names[i]));
            loop.truths.push_back(named(truthNames, loop.names[i]));
        }
        for (const APMPString* array : loop.arrays)
            loop.arrayParameters.push_back(parameterNamed(*array));
        loop.straight = true;
        for (std::uint32_t at = begin; at < end; ++at) {
            const APMPStep& step = steps[at];
            std::uint32_t target =
                step.kind == APMPStep::Control ? controls[at - begin] : step.target;
            bool back = (step.kind == APMPStep::Jump || step.kind == APMPStep::Control ||
                         (step.then & APMPStep::Branch)) &&
                        target <= at;
            if (back && !(step.kind == APMPStep::Jump && at == end - 1 && step.target == begin))
                loop.straight = false;
            loop.mostCounted += step.counted;
            loop.deepest = std::max(loop.deepest, step.deepest);
        }
        if (!loop.straight) checkSegments(loop);
        // A long name is charged by its length at each look-up: a loop that
        // looked its names up and then could not run would charge more than
        // its steps do. Such a loop is left to the machine.
        auto isLong = [](const APMPString* name) {
            return name && name->size() >= kAPMPTextBlock;
        };
        if (std::any_of(loop.names.begin(), loop.names.end(), isLong) ||
            std::any_of(loop.arrays.begin(), loop.arrays.end(), isLong))
            return 0;
        // Nothing in the block hands a step back to the machine, which
        // would run it outside the block's scope.
        for (std::uint32_t at = loop.block + 1; loop.block && at < blockEnd; ++at) {
            const APMPNumberLoop::Place& place = loop.places[at - begin];
            if (place.special || place.checksTruth || place.tagged != kMostValues ||
                loop.handBack[at - begin] != loop.handBack[at - begin + 1])
                return 0;
        }
        code_.loops.push_back(std::move(loop));
        return static_cast<std::uint32_t>(code_.loops.size());
    }

    // A declaration makes its name undefined at each iteration, and an if
    // without an else makes its value undefined where its test fails. Where
    // the places after write it before anything reads it, that value is
    // dead: the run goes past such a place that counts nothing, and such
    // declarations just before a number operation, and places that only
    // count (a block's entry), are counted with it (see Place::before).
    __attribute__((noinline)) static void skipDeadPlaces(
        std::vector<APMPNumberLoop::Place>& places) {
        using Place = APMPNumberLoop::Place;
        const auto size = static_cast<std::uint32_t>(places.size());
        // Each place passed over sends every place that went to it on, so
        // the work grows with the square of a loop's length: a longer loop,
        // which a server may send, keeps its places as they are.
        constexpr std::uint32_t kMostPlaces = 1024;
        if (size > kMostPlaces) return;
        auto declares = [](const Place& place) {
            return place.code == kUndefinedCode && place.store >= 0 && !place.branch &&
                   !place.special && !place.tag && place.absorbed == 0;
        };
        auto counts = [](const Place& place) {
            return place.code == kNopCode && place.store < 0 && !place.branch &&
                   !place.special && !place.checksTruth && place.tagged == kMostValues &&
                   place.absorbed == 0;
        };
        auto plain = [](const Place& place) {
            return !place.branch && !place.special && !place.checksTruth &&
                   place.tagged == kMostValues &&
                   ((place.code > 0 && place.code < kLoadHandler) || place.code == kLoadCode ||
                    place.code == kNotCode);
        };
        // Whether a plain place, a declaration or one that counts reads
        // `value`.
        auto reads = [](const Place& place, std::uint32_t value) {
            if (place.code == kUndefinedCode || place.code == kNopCode) return false;
            const bool one = place.code == kLoadCode || place.code == kNotCode ||
                             place.code == static_cast<std::uint8_t>(APMPNumberOp::Negate) ||
                             place.code == static_cast<std::uint8_t>(APMPNumberOp::Not);
            return place.operand[0] == value || (!one && place.operand[1] == value);
        };
        // Where what the declaration at `at` writes is written again before
        // it is read, on the one path from it; 0 if not so.
        auto writer = [&](std::uint32_t at) -> std::uint32_t {
            const Place& declaration = places[at];
            if (declaration.store >= static_cast<std::int32_t>(kMostVariables)) return 0;
            const auto name = static_cast<std::uint32_t>(declaration.store);
            std::uint32_t written = 0;
            bool resultWritten = false;
            std::uint32_t to = declaration.next;
            for (int hop = 0; hop < 64 && to < size && to != 0; ++hop) {
                const Place& place = places[to];
                if (!plain(place) && !declares(place) && !counts(place)) return 0;
                if ((!written && reads(place, name)) ||
                    (!resultWritten && reads(place, declaration.result)))
                    return 0;
                if (!written && place.store == declaration.store) {
                    // One that counts another step after its store might
                    // fail once it has written.
                    if (!plain(place) || place.absorbed) return 0;
                    written = to;
                }
                resultWritten = resultWritten || place.result == declaration.result;
                if (written && resultWritten) return written;
                to = place.next;
            }
            return 0;
        };
        // Whether the register an undefined value goes to is written before
        // it is read, on the one path from `at`.
        auto overwritten = [&](std::uint32_t at) {
            const std::uint32_t reg = places[at].result;
            std::uint32_t to = places[at].next;
            for (int hop = 0; hop < 64 && to < size && to != 0; ++hop) {
                const Place& place = places[to];
                if (!plain(place) && !counts(place)) return false;
                if (reads(place, reg)) return false;
                if (place.result == reg || place.store == static_cast<std::int32_t>(reg))
                    return true;
                to = place.next;
            }
            return false;
        };
        for (std::uint32_t at = 1; at < size; ++at) {
            const Place& undefined = places[at];
            if (undefined.code != kUndefinedCode || undefined.store >= 0 || undefined.counted ||
                undefined.deepest >= 0 || undefined.branch || undefined.special ||
                undefined.tag || undefined.tagged != kMostValues || undefined.absorbed ||
                undefined.next == at || !overwritten(at))
                continue;
            for (Place& other : places) {
                if (other.next == at) other.next = undefined.next;
                if (other.target == at) other.target = undefined.next;
            }
        }
        std::vector<std::uint32_t> entries(size, 0);
        // How many ways each place is come to, a target counted wherever
        // one is set, whether the place goes there or not.
        for (const Place& place : places) {
            if (place.next < size) ++entries[place.next];
            if (place.target < size) ++entries[place.target];
        }
        for (std::uint32_t at = 1; at < size; ++at) {
            Place& place = places[at];
            if (!plain(place) || place.before || entries[at] != 1) continue;
            // The declarations and the places that count just before, each
            // going on to the next.
            std::uint32_t first = at;
            while (first > 1 && places[first - 1].next == first &&
                   (first == at || entries[first] == 1) &&
                   (counts(places[first - 1]) ||
                    (declares(places[first - 1]) && writer(first - 1))))
                --first;
            if (first == at) continue;
            // A name written after this place is undefined up to its writer,
            // should the count fail there; this place's run one by one makes
            // it so.
            for (std::uint32_t d = first; d < at; ++d) {
                if (!declares(places[d])) continue;
                const std::uint32_t written = writer(d);
                if (written == at) continue;
                for (std::uint32_t to = place.next; to != written; to = places[to].next)
                    places[to].pending |= static_cast<std::uint16_t>(1u << places[d].store);
                places[written].pending |= static_cast<std::uint16_t>(1u << places[d].store);
            }
            for (Place& other : places) {
                if (other.next == first) other.next = at;
                if (other.target == first) other.target = at;
            }
            for (std::uint32_t d = first; d < at; ++d) {
                place.counted += places[d].counted;
                place.deepest = std::max(place.deepest, places[d].deepest);
            }
            place.before = first + 1;
        }
    }

    // Makes the places of a loop that is not straight where it checks the
    // budget: its start and every place a step goes back to. Every other
    // transfer goes forward, so what runs from a check to the next is a
    // path without cycles, whose most counted is found from the last place
    // back.
    static void checkSegments(APMPNumberLoop& loop) {
        const auto size = static_cast<std::uint32_t>(loop.places.size() - 2);  // less exit, back
        auto successors = [&](std::uint32_t at) {
            const APMPNumberLoop::Place& place = loop.places[at];
            std::array<std::uint32_t, 2> to = {place.next, place.next};
            const bool truth = place.code >= static_cast<std::uint8_t>(APMPNumberOp::Less) &&
                               place.code <= static_cast<std::uint8_t>(APMPNumberOp::NotEqual);
            if (place.code == kJumpCode)
                to = {place.target, place.target};
            else if (place.branch || truth || place.handler == kSpecialHandler ||
                     place.handler == kGeneralHandler)
                to[1] = place.target;
            if (place.code == kReturnCode || place.code == kExitCode) to = {size, size};
            return to;
        };
        std::vector<std::uint8_t> checks(size, 0);
        checks[0] = 1;
        for (std::uint32_t at = 0; at < size; ++at)
            for (std::uint32_t to : successors(at))
                if (to <= at) checks[to] = 1;
        std::vector<std::int64_t> most(size);
        std::vector<std::int16_t> deepest(size);
        for (std::uint32_t at = size; at-- > 0;) {
            const APMPNumberLoop::Place& place = loop.places[at];
            most[at] = place.counted;
            deepest[at] = place.deepest;
            std::int64_t after = 0;
            for (std::uint32_t to : successors(at)) {
                if (to >= size || checks[to]) continue;
                after = std::max(after, most[to]);
                deepest[at] = std::max(deepest[at], deepest[to]);
            }
            most[at] += after;
        }
        loop.segments.resize(size);
        for (std::uint32_t at = 0; at < size; ++at) {
            if (!checks[at]) continue;
            loop.segments[at] = {most[at], deepest[at], loop.places[at].handler};
            loop.places[at].handler = kCheckHandler;
        }
    }

    // A return whose control value would only pass jumps and exits on its
    // way to the body's end goes there directly, with its value alone.
    void directReturns(std::uint32_t unwrap) {
        std::vector<APMPStep>& steps = code_.steps;
        // As exitFor sends a return on.
        auto exitOf = [](const APMPStep& step) {
            return (step.then & (APMPStep::ListExit | APMPStep::SwitchExit)) ? step.target
                                                                              : step.returnTarget;
        };
        // Where a control value goes on from `at`; false when it would be
        // counted, stored, tested or run on the way.
        auto passes = [&](std::uint32_t& at, bool start) {
            const APMPStep& step = steps[at];
            if (step.then & (APMPStep::Store | APMPStep::Branch)) return false;
            if (step.then & kExits) {
                at = exitOf(step);
                return true;
            }
            if (!start && step.kind == APMPStep::Jump) {
                at = step.target;
                return true;
            }
            ++at;
            return true;
        };
        for (std::uint32_t i = 0; i < steps.size(); ++i) {
            APMPStep& step = steps[i];
            if (step.kind != APMPStep::MakeReturn || step.reg != 0) continue;
            std::uint32_t at = i;
            bool direct = passes(at, true);
            for (std::size_t hops = 0; direct && hops < steps.size() && at != unwrap; ++hops) {
                const APMPStep& passed = steps[at];
                // A list's end or a branch's array run leaves a control value as it is.
                direct = passed.eventsEnd == passed.eventsBegin && !passed.loop &&
                         passed.reg == 0 &&
                         (passed.kind == APMPStep::Jump || passed.kind == APMPStep::Nop ||
                          passed.kind == APMPStep::RunArray) &&
                         passes(at, false);
            }
            if (!direct || at != unwrap) continue;
            step.kind = APMPStep::Return;
            step.then = APMPStep::None;
            step.target = unwrap + 1;
        }
    }

    // A call by name: the function found first, then its arguments
    // evaluated in order, one level in. Anything but a program's function
    // gives its result at once and the call step only follows up.
    void call(const APMPStatementValue& statement, std::uint32_t level, std::uint32_t reg) {
        const List& arguments = statement.arguments;
        std::uint32_t mark = next_;
        std::uint32_t base = reserve(static_cast<std::uint32_t>(1 + arguments.size()));
        std::uint32_t find = position();
        APMPStep& found = emitFor(APMPStep::Find, statement, base, reg, level);
        found.parameter = parameterNamed(statement.functionName);
        found.findCache = ownCache(statement.functionName, false);
        // A literal argument is counted where it stands and read by the
        // call itself, not by a step of its own; so is a variable that no
        // later argument may assign.
        std::size_t lastComputed = 0;
        for (std::size_t i = 0; i < arguments.size(); ++i) {
            int budget = kMostScanned;
            if (mayAssign(arguments[i], budget)) lastComputed = i;
        }
        bool literals = false;
        const auto readsBegin = static_cast<std::uint32_t>(code_.arguments.size());
        for (std::size_t i = 0; i < arguments.size(); ++i) {
            const auto at = static_cast<std::uint32_t>(base + 1 + i);
            if (arguments[i]->kind() != APMPKind::Statement) {
                operand(arguments[i], level + 1);
                literals = true;
            } else if (i >= lastComputed &&
                       readsName(static_cast<const APMPStatementValue&>(*arguments[i]))) {
                code_.arguments.push_back(operand(arguments[i], level + 1));
                code_.arguments.back().reg = at;
            } else {
                value(arguments[i], level + 1, at);
            }
        }
        // The counts of literals last in the list are taken by a step of
        // their own, which a name that is not a function skips with the
        // arguments it leaves unevaluated.
        if (!pending_.empty()) emit(APMPStep::Nop, reg, level);
        code_.steps[find].target = here();
        APMPStep& made = emitFor(APMPStep::Call, statement, base, reg, level);
        made.flag = literals;
        made.readsBegin = readsBegin;
        made.readsEnd = static_cast<std::uint32_t>(code_.arguments.size());
        next_ = mark;
    }

    // A method call: its target, its name, then its list of arguments,
    // which the method evaluates as it needs; a list literal is counted and
    // read in place.
    void methodCall(const APMPStatementValue& statement, std::uint32_t level, std::uint32_t reg) {
        const List& arguments = statement.arguments;
        std::uint32_t inner = level + 1;
        std::uint32_t mark = next_;
        bool literal = apmp_detail::isStatementListLiteral(arguments[2]);
        const List* listed = literal ? &listOf(arguments[2]) : nullptr;
        // A register for each argument, where a call of a function takes it.
        std::uint32_t base =
            reserve(3 + (listed ? static_cast<std::uint32_t>(listed->size()) : 0));
        // A target held by a variable and a name written in the program are
        // read by the lookup, counted with it; the name goes to its register
        // only for a call made by name.
        APMPOperand target, name;
        if (literal && arguments[0]->kind() == APMPKind::Statement &&
            readsName(static_cast<const APMPStatementValue&>(*arguments[0])))
            target = operand(arguments[0], inner);
        else
            value(arguments[0], inner, base);
        if (literal && arguments[1]->kind() == APMPKind::String)
            name = operand(arguments[1], inner);
        else
            value(arguments[1], inner, static_cast<std::uint32_t>(base + 1));
        if (!literal) {
            value(arguments[2], inner, static_cast<std::uint32_t>(base + 2));
            emitFor(APMPStep::Method, statement, base, reg, level).flag = false;
            next_ = mark;
            return;
        }
        pending_.push_back(-1);
        pending_.push_back(static_cast<std::int16_t>(inner));
        // A built-in method of a text or an array, or a program's function
        // that a map holds, is given its arguments evaluated here, in order,
        // as its evaluator would evaluate them; any other is given them as
        // they are.
        std::uint32_t lookup = position();
        APMPStep& found = emitFor(APMPStep::MethodLookup, statement, base, reg, level);
        found.operands[0] = target;
        found.operands[1] = name;
        std::uint32_t at = base + 3;
        for (const Ref& argument : *listed) {
            if (argument->kind() == APMPKind::Statement)
                value(argument, inner, at);
            else
                pending_.push_back(-1);
            ++at;
        }
        emitFor(APMPStep::MethodHandler, statement, base, reg, level);
        std::uint32_t jump = position();
        emit(APMPStep::Jump, reg);
        code_.steps[lookup].target = here();
        emitFor(APMPStep::Method, statement, base, reg, level).flag = true;
        code_.steps[jump].target = here();
        next_ = mark;
    }

    // An operand that reads the variable `name`.
    void setVariable(APMPOperand& operand, const APMPString& name) {
        operand.kind = APMPOperand::Variable;
        operand.name = &name;
        operand.parameter = parameterNamed(name);
        operand.ownCache = ownCache(name, false);
    }

    // A scope of a loop's literal `names` (or of a block's) whose body, if
    // literal, may declare names first.
    void enterScope(const List* names, const List* body) {
        std::vector<const APMPString*>& held = scopes_.emplace_back();
        if (names)
            for (const Ref& name : *names)
                if (name->kind() == APMPKind::String) held.push_back(&textOf(name));
        if (body && !body->empty() && isStatement((*body)[0], u"41"))
            for (const Ref& name : listOf((*body)[0]))
                if (name->kind() == APMPKind::String) held.push_back(&textOf(name));
    }
    void leaveScope() { scopes_.pop_back(); }

    // A function's body reads its first parameters, then its locals, through
    // the entries its call bound them in.
    // Within the scope of a loop or a block, the names that scope holds
    // when its steps start (its loop's names and those it declares first)
    // are not: a name added after that changes the layout, and the entries
    // bound no longer answer.
    std::uint8_t parameterNamed(const APMPString& name) const {
        if (!parameters_) return 0;
        for (const std::vector<const APMPString*>& names : scopes_)
            for (const APMPString* held : names)
                if (*held == name) return 0;
        std::size_t count =
            std::min<std::size_t>(parameters_->size(), APMPFunctionValue::kBoundParameters);
        for (std::size_t i = 0; i < count; ++i)
            if ((*parameters_)[i] == name) return static_cast<std::uint8_t>(i + 1);
        return 0;
    }

    // In a function's body, a name is found by a cache that each function
    // of the body keeps at each level of its calls, where the entries a
    // call bound do not answer (any name but those, and those in the scope
    // of a loop or a block): closures of one body live in different scopes,
    // and so do a recursion's levels, and one cache for all of them would
    // be refilled at every call of another. An assignment keeps its own,
    // since it caches only an entry it may write.
    std::uint16_t ownCache(const APMPString& name, bool assigns) {
        constexpr std::size_t kMostOwn = 256;
        if (!parameters_) return 0;
        auto [at, added] = ownCaches_.try_emplace({name, assigns}, code_.ownCaches + 1);
        if (added) {
            if (code_.ownCaches == kMostOwn) {
                ownCaches_.erase(at);
                return 0;
            }
            ++code_.ownCaches;
        }
        return at->second;
    }

    APMPCode& code_;
    const std::vector<APMPString>* parameters_;
    std::map<std::pair<std::u16string_view, bool>, std::uint16_t> ownCaches_;
    std::vector<std::int16_t> pending_;
    std::vector<bool> labels_;  // by position: whether a jump lands there
    // While a declaration compiles: the names the statements after it
    // assign a number at once.
    std::vector<const APMPString*> assignedNext_;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> loopRanges_;
    // The scopes around each loop, innermost last.
    std::vector<std::vector<std::vector<const APMPString*>>> loopScopes_;
    // The names the scopes of loops and blocks that enclose what compiles
    // hold when they are entered, innermost last.
    std::vector<std::vector<const APMPString*>> scopes_;
    std::uint32_t next_ = 1;
};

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

// What the statements before a declaration may do with names: read and
// assign the ones written as literals (`touched`), or more (`opaque`).
struct NamesUsed {
    APMPNameSet touched;
    bool opaque = false;
    // Whether a declaration's names count as touched, rather than making
    // what follows opaque.
    bool declarationsTouch = false;

    bool touches(const APMPString& name) const { return touched.count(name) != 0; }

    // Commands that neither declare, define nor run what a value holds as
    // statements, whose names are literals where they read or assign.
    void scan(const Ref& value, int depth) {
        if (opaque || value->kind() != APMPKind::Statement) return;
        constexpr int kDeepest = 256;
        if (depth > kDeepest) {
            opaque = true;
            return;
        }
        static const std::vector<std::u16string_view> kPlain = {
            u"0",  u"1",  u"2",  u"4",  u"6",  u"7",  u"8",  u"10", u"12", u"16", u"17",
            u"18", u"19", u"20", u"21", u"22", u"23", u"24", u"25", u"26", u"27", u"28",
            u"29", u"30", u"32", u"33", u"34", u"35", u"36", u"37", u"39", u"40", u"42",
            u"43", u"44", u"45", u"46", u"56", u"57", u"58", u"59", u"60", u"62"};
        const auto& statement = static_cast<const APMPStatementValue&>(*value);
        const List& arguments = statement.arguments;
        std::size_t from = 0;
        if (declarationsTouch && statement.command && statement.functionName == u"41") {
            for (const Ref& name : arguments) {
                if (name->kind() != APMPKind::String) {
                    opaque = true;
                    return;
                }
                touched.insert(textOf(name));
            }
            return;
        }
        if (!statement.command) {
            touched.insert(statement.functionName);  // a call by name
        } else if (statement.functionName == u"15" || statement.functionName == u"3") {
            if (arguments.empty() || arguments[0]->kind() != APMPKind::String) {
                opaque = true;
                return;
            }
            touched.insert(textOf(arguments[0]));
            from = 1;
        } else if (std::find(kPlain.begin(), kPlain.end(),
                             std::u16string_view(statement.functionName)) == kPlain.end()) {
            opaque = true;
            return;
        }
        for (std::size_t i = from; i < arguments.size(); ++i) scan(arguments[i], depth + 1);
    }
};

// The names a body declares where nothing before the declaration can read
// or assign them, in a declaration of its own statements: a scope that holds
// them already can't be told from one that doesn't until they are declared.
// A declaration that is not such leaves the scope with a name more, which is
// never kept, so none after it counts.
// A while loop among them counts too, for the names its body declares among
// its own statements that nothing in the function's body but the statements
// after that declaration reads or assigns: at each iteration they are
// declared before anything looks at them, and nothing looks at them where
// the loop did not run.
void findLoopLocals(APMPCode& code, APMPNameSet& bound,
                    const NamesUsed& used, std::size_t at) {
    const List& body = code.body;
    if (used.opaque || !isStatement(body[at], u"42")) return;
    const List& loop = static_cast<const APMPStatementValue&>(*body[at]).arguments;
    if (loop.size() != 4 || !isStatement(loop[3], u"46")) return;
    // What follows is read only for a loop that declares: the first such
    // loop leaves `used` opaque, so a body is read so once at most.
    const List& statements = static_cast<const APMPStatementValue&>(*loop[3]).arguments;
    if (std::none_of(statements.begin(), statements.end(),
                     [](const Ref& statement) { return isStatement(statement, u"41"); }))
        return;
    NamesUsed others;
    others.declarationsTouch = true;
    for (std::size_t i = 0; i < 3; ++i) others.scan(loop[i], 0);
    for (std::size_t i = at + 1; i < body.size(); ++i) others.scan(body[i], 0);
    if (others.opaque) return;
    NamesUsed before;
    before.declarationsTouch = true;
    std::vector<std::u16string_view> found;
    for (const Ref& statement : statements) {
        if (isStatement(statement, u"41"))
            for (const Ref& name : static_cast<const APMPStatementValue&>(*statement).arguments)
                if (name->kind() == APMPKind::String && !before.opaque &&
                    !before.touches(textOf(name)) && !others.touches(textOf(name)) &&
                    !used.touches(textOf(name)))
                    found.push_back(textOf(name));
        before.scan(statement, 0);
    }
    for (std::u16string_view name : found)
        if (bound.insert(name).second) code.locals.emplace_back(name);
}

void findLocals(APMPCode& code) {
    NamesUsed used;
    APMPNameSet bound(code.parameters.begin(), code.parameters.end());
    for (std::size_t at = 0; at < code.body.size(); ++at) {
        const Ref& statement = code.body[at];
        if (!isStatement(statement, u"41")) {
            findLoopLocals(code, bound, used, at);
            used.scan(statement, 0);
            continue;
        }
        const List& names = static_cast<const APMPStatementValue&>(*statement).arguments;
        for (const Ref& name : names)
            if (used.opaque || name->kind() != APMPKind::String || used.touches(textOf(name)))
                return;
        for (const Ref& name : names)
            if (bound.insert(textOf(name)).second) code.locals.push_back(textOf(name));
    }
}

}  // namespace

std::shared_ptr<const APMPCode> apmp_detail::compileFunctionBody(
    const APMPValueList& body, const std::vector<APMPString>& parameters) {
    auto code = std::make_shared<APMPCode>();
    code->body = body;
    code->parameters = parameters;
    findLocals(*code);
    code->bound = parameters;
    code->bound.insert(code->bound.end(), code->locals.begin(), code->locals.end());
    Compiler(*code, &code->bound).functionBody(code->body);
    return code;
}

const std::vector<APMPString>& apmp_detail::callLocals(const APMPCode& code) {
    return code.locals;
}

std::size_t apmp_detail::callCaches(const APMPCode& code) {
    return code.ownCaches;
}

std::shared_ptr<const APMPCode> apmp_detail::functionBodyOf(
    APMPCodeCell& kept, const APMPValueList& body, const std::vector<APMPString>& parameters) {
    if (!kept || kept->parameters != parameters || kept->body.size() != body.size() ||
        !std::equal(body.begin(), body.end(), kept->body.begin()))
        kept = compileFunctionBody(body, parameters);
    return kept;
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
    if (!statement.code) {
        auto code = std::make_shared<APMPCode>();
        Compiler(*code).statement(statement);
        statement.code = std::move(code);
    }
    return runCode(*statement.code, scope, error, result);
}
