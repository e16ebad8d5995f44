#pragma once
// The command topic's payloads and the result documents.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarn::mqtt {

// The number a command payload names: only decimal digits, from 1 to 80 as the web accepts. No
// sign, blank or trailing text, so the server never sees a number other than the payload's.
std::optional<int32_t> commandNumber(std::string_view payload);

// {"request": 3, "code": 2}
std::string resultDocument(int32_t request, int32_t code);
// {"request": null, "code": -1}: a payload that names no command.
std::string rejectedDocument();
// {"request": 3, "code": null, "error": "server unreachable"}
std::string unreachableDocument(int32_t request);
// {"request": null, "code": -1, "error": "retained command refused"}: a command the broker
// marks as retained, which would switch the board again at each connect.
std::string retainedDocument();
// {"request": 3, "code": null, "error": "too many commands waiting"} (request null when the
// payload names no command).
std::string busyDocument(std::optional<int32_t> request);

}  // namespace quarn::mqtt
