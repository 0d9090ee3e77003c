// XML-RPC as the SDK stand-in speaks it: a request written from a method name and its
// parameters, and the service's answer read back into a value tree. The answer comes
// from a socket, so the reader takes any bytes: it checks every tag it expects, decodes
// the five named entities and numeric references, and refuses nesting deeper than 32.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace xenrpc {

struct Member;

struct Value {
    enum Kind { nil, string, integer, boolean, array, structure } kind = nil;
    std::string text;
    long long number = 0;
    std::vector<Value> items;
    std::vector<Member> members;

    static Value str(std::string s);
    static Value flag(bool b);
    const Value* member(std::string_view name) const;
};

struct Member {
    std::string name;
    Value value;
};

inline Value Value::str(std::string s) {
    Value v;
    v.kind = string;
    v.text = std::move(s);
    return v;
}

inline Value Value::flag(bool b) {
    Value v;
    v.kind = boolean;
    v.number = b;
    return v;
}

std::string request(std::string_view method, const std::vector<Value>& params);

// The answer's outcome: the value of a success, or the error texts of a failure (a
// reply that cannot be read gives one text, "XMLRPC_PARSE_FAILURE").
struct Outcome {
    bool ok = false;
    Value value;
    std::vector<std::string> error;
};
Outcome read_response(std::string_view body);

}  // namespace xenrpc
