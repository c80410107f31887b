/*
 * Builds JSON text in JsonWriter::text, where has_members acts as a stack holding one flag per
 * open object. Every value writer first calls member, which writes the separator, the indentation
 * and the quoted key, or nothing when no object is open. json_begin_object pushes a flag and
 * json_end_object pops it, so each begin needs a matching end. A newline follows only the
 * outermost closing brace.
 */
#include "tools/json_writer.h"

#include <cmath>
#include <cstdio>

namespace {

// The length of the UTF-8 sequence that starts at bytes[i], or 0 when none
// does (a stray continuation byte, an overlong form, a surrogate, a code
// point past U+10FFFF, a sequence cut short).
size_t utf8_length(std::string_view bytes, size_t i)
{
    const auto at = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
    const unsigned char c = at(i);
    size_t n = 0;
    uint32_t min = 0, code = 0;
    // Lead bytes C0 and C1 would only start overlong two-byte forms, so they are refused here. For
    // E2 82 AC: n=3, code=2, then 0x82 and then 0x20AC, which is at least 0x800, so the function
    // returns 3.
    if (c >= 0xC2 && c <= 0xDF) n = 2, min = 0x80, code = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) n = 3, min = 0x800, code = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4) n = 4, min = 0x10000, code = c & 0x07;
    else return 0;
    if (i + n > bytes.size())
        return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((at(i + k) & 0xC0) != 0x80)
            return 0;
        code = code << 6 | (at(i + k) & 0x3F);
    }
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return 0;
    return n;
}

void member(JsonWriter &json, const char *key)
{
    if (json.has_members.empty())
        return; // the top-level value
    // A comma goes only before the second and later members of an object; setting the flag makes
    // the next member add one.
    json.text += json.has_members.back() ? ",\n" : "\n";
    json.has_members.back() = true;
    // Two spaces per open object: a member of the top-level object is indented by 2.
    json.text.append(2 * json.has_members.size(), ' ');
    json.text += json_quote(key != nullptr ? key : "");
    json.text += ": ";
}

} // namespace

std::string json_quote(std::string_view value)
{
    std::string out = "\"";
    for (size_t i = 0; i < value.size();) {
        const auto c = static_cast<unsigned char>(value[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04X", c);
            out += escaped;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (const size_t n = utf8_length(value, i); n != 0) {
            out.append(value.substr(i, n));
            i += n;
            continue;
        } else {
            out += "\\uFFFD";
        }
        ++i;
    }
    return out + "\"";
}

void json_begin_object(JsonWriter &json, const char *key)
{
    member(json, key);
    json.text += "{";
    json.has_members.push_back(false);
}

void json_end_object(JsonWriter &json)
{
    // An object must be open; calling back() on an empty vector is undefined.
    const bool had_members = json.has_members.back();
    json.has_members.pop_back();
    // An object with no members stays "{}" on one line.
    if (had_members) {
        json.text += "\n";
        json.text.append(2 * json.has_members.size(), ' ');
    }
    json.text += "}";
    if (json.has_members.empty())
        json.text += "\n";
}

void json_string(JsonWriter &json, const char *key, std::string_view value)
{
    member(json, key);
    json.text += json_quote(value);
}

void json_integer(JsonWriter &json, const char *key, int64_t value)
{
    member(json, key);
    json.text += std::to_string(value);
}

void json_number(JsonWriter &json, const char *key, double value, int decimals)
{
    // The key is still written, with null as its value.
    if (!std::isfinite(value)) {
        json_null(json, key);
        return;
    }
    member(json, key);
    char number[352]; // room for DBL_MAX written out in full
    std::snprintf(number, sizeof number, "%.*f", decimals, value);
    json.text += number;
}

void json_null(JsonWriter &json, const char *key)
{
    member(json, key);
    json.text += "null";
}

void json_bool(JsonWriter &json, const char *key, bool value)
{
    member(json, key);
    json.text += value ? "true" : "false";
}
