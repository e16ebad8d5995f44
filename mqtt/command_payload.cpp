#include "command_payload.h"

#include <algorithm>

namespace quarn::mqtt {

namespace {

constexpr int32_t kLowest = 1;
constexpr int32_t kHighest = 80;
// Longer digit strings are out of range whatever their value; this keeps the sum from overflowing.
constexpr std::size_t kMostDigits = 9;

}  // namespace

std::optional<int32_t> commandNumber(std::string_view payload)
{
    if (payload.empty() || payload.size() > kMostDigits)
        return std::nullopt;
    if (!std::all_of(payload.begin(), payload.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    int32_t number = 0;
    for (const char c : payload)
        number = number * 10 + (c - '0');
    if (number < kLowest || number > kHighest)
        return std::nullopt;
    return number;
}

std::string resultDocument(int32_t request, int32_t code)
{
    return "{\"request\": " + std::to_string(request) + ", \"code\": " + std::to_string(code) + "}";
}

std::string rejectedDocument()
{
    return "{\"request\": null, \"code\": -1}";
}

std::string unreachableDocument(int32_t request)
{
    return "{\"request\": " + std::to_string(request) + ", \"code\": null, \"error\": \"server unreachable\"}";
}

}  // namespace quarn::mqtt

namespace quarn::mqtt {

std::string retainedDocument()
{
    return "{\"request\": null, \"code\": -1, \"error\": \"retained command refused\"}";
}

std::string busyDocument(std::optional<int32_t> request)
{
    const std::string number = request ? std::to_string(*request) : "null";
    return "{\"request\": " + number + ", \"code\": null, \"error\": \"too many commands waiting\"}";
}

}  // namespace quarn::mqtt
