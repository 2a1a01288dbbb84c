#pragma once
// Helpers the database's operation files share; not part of its interface.

#include <string>

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"
#include "services/measurement/APMValue.h"
#include "services/util/ZVUTimeRules.h"

// Sets the error (when asked for) to one of the library's domain.
void APMDatabaseFail(NSError* error, long long code, const std::string& description);
// Strings as text, doubles as REAL, everything else as a 64-bit integer.
Value APMDatabaseStoredValue(const APMValue& value);
// The stamp kept beside a time column (ZVUStoredStamp): set into a record
// (left out, so NULL, when unknown) and read back from a row.
void APMDatabaseSetStamp(Dictionary& record, const std::string& column,
                         const ZVUStoredStamp& stamp);
ZVUStoredStamp APMDatabaseStampOf(const Dictionary& row, const std::string& column);
// `parameters` followed by those of the rule's SQL.
Array APMDatabaseWithParameters(Array parameters, const ZVUStoredStamp::SQL& sql);
