#pragma once
// The one way statements run: compiled once into steps over registers.

#include "services/script/APMPRuntime.h"

namespace apmp_detail {

// Runs a statement whose own evaluation has been counted, as evaluating it
// does: its depth checked, its arguments evaluated, its command run.
bool runCompiled(const APMPStatementValue& statement, const APMPScopeRef& scope,
                 APMPErrorSlot& error, APMPEvaluated& result);

}  // namespace apmp_detail
