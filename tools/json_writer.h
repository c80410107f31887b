// A small JSON writer (RFC 8259) for ntp-query's --json: one value built
// member by member, indented two spaces a level. Strings are escaped as the
// RFC asks (the quote, the backslash and every control character), and bytes
// that are not UTF-8 become U+FFFD, so whatever text reaches it (a server
// name from the command line, a system error text) the output stays valid
// JSON. Numbers that JSON cannot carry (NaN, infinities) are written as null.
#ifndef VELNAR_TOOLS_JSON_WRITER_H
#define VELNAR_TOOLS_JSON_WRITER_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct JsonWriter {
    std::string text;
    std::vector<bool> has_members; // one entry per open object
};

// A key is given inside an object and is null at the top level.
void json_begin_object(JsonWriter &json, const char *key = nullptr);
void json_end_object(JsonWriter &json);
void json_string(JsonWriter &json, const char *key, std::string_view value);
void json_integer(JsonWriter &json, const char *key, int64_t value);
// A number with this many digits after the point.
void json_number(JsonWriter &json, const char *key, double value, int decimals);
void json_null(JsonWriter &json, const char *key);
void json_bool(JsonWriter &json, const char *key, bool value);

// value as a JSON string literal, quotes included.
std::string json_quote(std::string_view value);

#endif
