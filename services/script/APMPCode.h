#pragma once
// The one way statements run: compiled once into steps over registers.

#include "services/script/APMPRuntime.h"

namespace apmp_detail {

// Runs a statement whose own evaluation has been counted, as evaluating it
// does: its depth checked, its arguments evaluated, its command run.
bool runCompiled(const APMPStatementValue& statement, const APMPScopeRef& scope,
                 APMPErrorSlot& error, APMPEvaluated& result);

// A statement compiled once, for every run of it.
std::shared_ptr<const APMPCode> compileStatement(const APMPStatementValue& statement);
// A function's body compiled once: its statements run as a list's do, and a
// return ends them with its value.
std::shared_ptr<const APMPCode> compileFunctionBody(const APMPValueList& body,
                                                    const std::vector<APMPString>& parameters);
// The same, kept in `kept` for every function of that body and parameters.
std::shared_ptr<const APMPCode> functionBodyOf(APMPCodeCell& kept, const APMPValueList& body,
                                               const std::vector<APMPString>& parameters);
// The names a body declares besides its parameters where nothing before the
// declaration reads or assigns them: a call's scope that holds them already
// is as good as a fresh one.
const std::vector<APMPString>& callLocals(const APMPCode& code);
// How many names a body finds by caches that each function of it keeps.
std::size_t callCaches(const APMPCode& code);
// Runs a compiled body as a call does, in the call's scope: the value of its
// last statement, the value returned, or the break or continue that left it.
// `bound`, when not null, holds the entries of the first parameters, then of
// the locals, in the scope, which holds just those names; valid until
// any scope's names change. `caches` holds callCaches(code) caches of the
// function that runs, `kept` the scope its last call kept for a loop.
bool runFunctionBody(const APMPCode& code, const APMPScopeRef& scope,
                     APMPPropertyMap::Slot* const* bound, APMPNameCache* caches,
                     APMPKeptScopes& kept, APMPErrorSlot& error, APMPEvaluated& result);

}  // namespace apmp_detail
