#pragma once
// The compiled form of statements: steps over registers, the loops on
// numbers among them, and the code that holds both. The compiler
// (APMPCompiler.cpp) makes it; the machine (APMPCode.cpp) runs it.

#include <cstdint>
#include <utility>
#include <vector>

#include "services/script/APMPEvaluation.h"

namespace apmp_detail {

// Whether a value is a statement of `command`.
inline bool isStatement(const APMPValueRef& value, const char16_t* command) {
    if (value->kind() != APMPKind::Statement) return false;
    const auto& statement = static_cast<const APMPStatementValue&>(*value);
    return statement.command && statement.functionName == command;
}

}  // namespace apmp_detail


// Where an operand comes from.
// Its fields in the order a step reads them, those every read needs first.
struct APMPOperand {
    enum Kind : std::uint8_t { Register, Literal, Variable };
    Kind kind = Register;
    std::uint8_t parameter = 0;  // 1 + the parameter of the function it names
    // In a function's body, 1 + its name's cache among the function's own.
    std::uint16_t ownCache = 0;
    std::uint32_t reg = 0;
    const APMPValueRef* literal = nullptr;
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
    APMPValueList body;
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
