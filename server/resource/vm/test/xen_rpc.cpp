/*
 * Turns a call into XML-RPC text and parses the reply with a small recursive-descent reader. For a
 * request, write_value walks the parameter tree and escapes its texts. For a reply, read_response
 * runs a Reader once over the whole body, then sorts the resulting structure into a fault, a
 * success or a list of error texts. The Reader's methods share one cursor and report failure by
 * returning false, which ends the whole parse, so a half-filled tree is never used.
 */
#include "xen_rpc.h"

#include <charconv>

namespace xenrpc {
namespace {

// Quotes need no escaping because the result is placed between tags and not in attributes. For
// example, a<b&c becomes a&lt;b&amp;c.
void escape(std::string& out, std::string_view s) {
    for (char c : s) {
        switch (c) {
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '&':
                out += "&amp;";
                break;
            default:
                out += c;
        }
    }
}

// Calls itself for array items and structure members, so the output nests as the tree does. An
// array holding the integer 5 becomes
// <value><array><data><value><int>5</int></value></data></array></value>.
void write_value(std::string& out, const Value& v) {
    out += "<value>";
    switch (v.kind) {
        case Value::nil:
            out += "<nil/>";
            break;
        case Value::string:
            out += "<string>";
            escape(out, v.text);
            out += "</string>";
            break;
        case Value::integer:
            out += "<int>" + std::to_string(v.number) + "</int>";
            break;
        case Value::boolean:
            out += v.number ? "<boolean>1</boolean>" : "<boolean>0</boolean>";
            break;
        case Value::array:
            out += "<array><data>";
            for (const Value& i : v.items) write_value(out, i);
            out += "</data></array>";
            break;
        case Value::structure:
            out += "<struct>";
            for (const auto& [name, m] : v.members) {
                out += "<member><name>";
                escape(out, name);
                out += "</name>";
                write_value(out, m);
                out += "</member>";
            }
            out += "</struct>";
            break;
    }
    out += "</value>";
}

// Bounds the recursion of Reader::value, so that a deeply nested reply cannot exhaust the stack.
// The outermost value has depth 0, so depth 32 is still read and 33 is refused.
constexpr int kMaxDepth = 32;

// Holds a view and no copy, so the body must outlive the reader. The cursor never passes the end
// of the text; substr, which throws on a start beyond the end, relies on that.
class Reader {
  public:
    explicit Reader(std::string_view s) : s_(s) {}

    // Accepts one complete methodResponse and tells through fault which of its two forms was read.
    // The value of either form lands in v.
    bool document(Value& v, bool& fault) {
        skip_blank();
        // The declaration is skipped up to its closing mark without a look at its version or
        // encoding.
        if (s_.substr(pos_, 5) == "<?xml") {
            const size_t end = s_.find("?>", pos_);
            if (end == std::string_view::npos) return false;
            pos_ = end + 2;
        }
        if (!open("methodResponse")) return false;
        if (peek_open("fault")) {
            fault = true;
            if (!open("fault") || !value(v, 0) || !close("fault")) return false;
        } else {
            fault = false;
            if (!open("params") || !open("param") || !value(v, 0) || !close("param") ||
                !close("params"))
                return false;
        }
        if (!close("methodResponse")) return false;
        skip_blank();
        // Anything but blanks after the closing tag makes the reply invalid.
        return pos_ == s_.size();
    }

  private:
    void skip_blank() {
        while (pos_ < s_.size() &&
               (s_[pos_] == ' ' || s_[pos_] == '\n' || s_[pos_] == '\r' || s_[pos_] == '\t'))
            ++pos_;
    }
    // Moves the cursor only on a full match. At the end of the text substr gives a shorter piece,
    // which simply compares unequal.
    bool take(std::string_view t) {
        if (s_.substr(pos_, t.size()) != t) return false;
        pos_ += t.size();
        return true;
    }
    // Skips blanks but leaves the tag itself unread. The closing bracket is part of the
    // comparison, so "int" does not match <integer>, nor "struct" the empty form <struct/>.
    bool peek_open(std::string_view name) {
        skip_blank();
        return s_.substr(pos_, name.size() + 2) == "<" + std::string(name) + ">";
    }
    // Matches the bare tag only: attributes or a blank inside it, as in <int >, are refused.
    bool open(std::string_view name) {
        skip_blank();
        return take("<") && take(name) && take(">");
    }
    bool close(std::string_view name) {
        skip_blank();
        return take("</") && take(name) && take(">");
    }
    // The bracket and name may already be taken when the "/>" turns out to be missing, as with
    // <string>, so the cursor goes back for the next alternative to start at the tag.
    bool empty_tag(std::string_view name) {
        skip_blank();
        const size_t at = pos_;
        if (take("<") && take(name) && take("/>")) return true;
        pos_ = at;
        return false;
    }
    // Character data up to the next "<", entities decoded.
    bool text(std::string& out) {
        while (pos_ < s_.size() && s_[pos_] != '<') {
            if (s_[pos_] != '&') {
                out += s_[pos_++];
                continue;
            }
            const size_t end = s_.find(';', pos_);
            // Leaves at most nine characters between "&" and ";", so a stray ampersand cannot pull
            // a long stretch of text into the entity name.
            if (end == std::string_view::npos || end - pos_ > 10) return false;
            const std::string_view ent = s_.substr(pos_ + 1, end - pos_ - 1);
            pos_ = end + 1;
            if (ent == "lt")
                out += '<';
            else if (ent == "gt")
                out += '>';
            else if (ent == "amp")
                out += '&';
            else if (ent == "quot")
                out += '"';
            else if (ent == "apos")
                out += '\'';
            else if (ent.size() > 1 && ent[0] == '#') {
                // Both &#65; and &#x41; give "A". A reference without digits, with trailing
                // characters or too large for the type is refused by the from_chars check, and
                // code zero is refused explicitly.
                const bool hex = ent[1] == 'x';
                unsigned code = 0;
                const std::string_view digits = ent.substr(hex ? 2 : 1);
                auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), code,
                                               hex ? 16 : 10);
                if (ec != std::errc() || p != digits.data() + digits.size() || code == 0 ||
                    code > 0x7f)
                    return false;  // the service sends plain ASCII
                out += static_cast<char>(code);
            } else {
                return false;
            }
        }
        // Text has to end at a tag; running out of input means the reply was cut short.
        return pos_ < s_.size();
    }
    // The whole text must be one decimal number in range. Empty text, a leading blank or plus
    // sign, "12a" and an overflow all fail.
    bool number(long long& n) {
        std::string t;
        if (!text(t)) return false;
        auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
        return ec == std::errc() && p == t.data() + t.size();
    }

    // Reads one value element and expects v to be fresh, since text and items are appended to what
    // it holds. Each branch consumes its own type tag, and the closing value tag is checked last.
    bool value(Value& v, int depth) {
        if (depth > kMaxDepth) return false;
        if (!open("value")) return false;
        // Remembered so that untyped text keeps its leading blanks: they are skipped only to see
        // whether a type tag follows, and the string branches step back here.
        const size_t at = pos_;
        skip_blank();
        if (s_.substr(pos_, 2) == "</") {  // <value>text</value>: a string
            pos_ = at;
            v.kind = Value::string;
            if (!text(v.text)) return false;
            return close("value");
        }
        if (s_.substr(pos_, 1) != "<") {
            pos_ = at;
            v.kind = Value::string;
            if (!text(v.text)) return false;
            return close("value");
        }
        if (empty_tag("nil")) {
            v.kind = Value::nil;
        } else if (empty_tag("string")) {
            v.kind = Value::string;
        } else if (peek_open("string")) {
            open("string");
            v.kind = Value::string;
            if (!text(v.text) || !close("string")) return false;
        } else if (peek_open("int") || peek_open("i4")) {
            // The two spellings mean the same type, but the closing tag must repeat the one that
            // opened.
            const char* tag = peek_open("int") ? "int" : "i4";
            open(tag);
            v.kind = Value::integer;
            if (!number(v.number) || !close(tag)) return false;
        } else if (peek_open("boolean")) {
            open("boolean");
            v.kind = Value::boolean;
            if (!number(v.number) || (v.number != 0 && v.number != 1) || !close("boolean"))
                return false;
        } else if (peek_open("array")) {
            open("array");
            v.kind = Value::array;
            if (empty_tag("data")) return close("array") && close("value");
            if (!open("data")) return false;
            while (peek_open("value")) {
                // The item is added first and filled in place. The recursive call changes only the
                // item's own vectors, so the reference to it stays valid meanwhile.
                v.items.emplace_back();
                if (!value(v.items.back(), depth + 1)) return false;
            }
            if (!close("data") || !close("array")) return false;
        } else if (peek_open("struct")) {
            open("struct");
            v.kind = Value::structure;
            while (peek_open("member")) {
                open("member");
                std::string name;
                if (!open("name") || !text(name) || !close("name")) return false;
                // Repeated names are all kept in the order read; Value::member then returns the
                // first.
                v.members.push_back(Member{std::move(name), Value{}});
                if (!value(v.members.back().value, depth + 1) || !close("member")) return false;
            }
            if (!close("struct")) return false;
        } else if (empty_tag("struct")) {
            v.kind = Value::structure;
        } else {
            return false;
        }
        return close("value");
    }

    std::string_view s_;
    size_t pos_ = 0;
};

}  // namespace

// Gives null when the name is absent, which includes values that are not structures, as their
// member list is empty. The pointer leads into this value and is lost when its members change.
const Value* Value::member(std::string_view name) const {
    for (const auto& [n, v] : members)
        if (n == name) return &v;
    return nullptr;
}

// An empty parameter list still writes the params element, with nothing in it.
std::string request(std::string_view method, const std::vector<Value>& params) {
    std::string out = "<?xml version=\"1.0\"?><methodCall><methodName>";
    escape(out, method);
    out += "</methodName><params>";
    for (const Value& p : params) {
        out += "<param>";
        write_value(out, p);
        out += "</param>";
    }
    out += "</params></methodCall>";
    return out;
}

Outcome read_response(std::string_view body) {
    Outcome o;
    Value v;
    bool fault = false;
    // Faults and ordinary answers alike must hold a structure; a well-formed reply with a bare
    // string at the top counts as unreadable.
    if (!Reader(body).document(v, fault) || v.kind != Value::structure) {
        o.error = {"XMLRPC_PARSE_FAILURE"};
        return o;
    }
    if (fault) {
        const Value* s = v.member("faultString");
        // The second text is there even when the fault gives no usable string; it is then empty.
        o.error = {"XMLRPC_FAULT", s && s->kind == Value::string ? s->text : ""};
        return o;
    }
    const Value* status = v.member("Status");
    if (status != nullptr && status->kind == Value::string && status->text == "Success") {
        // A success without a Value member stays a success, and the outcome's value remains nil.
        const Value* value = v.member("Value");
        o.ok = true;
        if (value != nullptr) o.value = *value;
        return o;
    }
    const Value* desc = v.member("ErrorDescription");
    if (desc != nullptr && desc->kind == Value::array) {
        for (const Value& e : desc->items) o.error.push_back(e.text);
    }
    // Ensures that a failure carries at least one text, also when the description is missing or an
    // empty array.
    if (o.error.empty()) o.error = {"XMLRPC_PARSE_FAILURE"};
    return o;
}

}  // namespace xenrpc
