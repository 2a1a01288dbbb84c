/*
 * Draws a random UUID through libuuid and formats it upper-case.
 */
#include "platform/foundation/UUID.h"

#include <uuid/uuid.h>

std::string randomUUIDString() {
    uuid_t uuid;
    uuid_generate_random(uuid);
    char text[37];
    uuid_unparse_upper(uuid, text);
    return text;
}
