// The records' XML form: writers append request text, readers walk reply elements. A
// reader takes element children only, matches them by local name, refuses a repeated
// single-valued child and checks its required fields last.
#include "esx_types.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>

namespace esx {
namespace {

TraceFn g_trace = nullptr;

std::string content_of(xmlNodePtr e) {
    xmlChar* c = xmlNodeGetContent(e);
    std::string s = c ? reinterpret_cast<const char*>(c) : "";
    xmlFree(c);
    return s;
}

bool has_text(xmlNodePtr e) {
    for (xmlNodePtr c = e->children; c; c = c->next)
        if ((c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) && c->content &&
            c->content[0])
            return true;
    return false;
}

const char* local(xmlNodePtr e) {
    return reinterpret_cast<const char*>(e->name);
}

// One child reader: its local name and what it does with the element.
struct Field {
    const char* name;
    std::function<int(xmlNodePtr)> read;
};

int read_children(xmlNodePtr e, std::initializer_list<Field> fields) {
    for (xmlNodePtr c = e->children; c; c = c->next) {
        if (c->type != XML_ELEMENT_NODE) {
            ESXTRACE(1, "Wrong XML element type %d.", static_cast<int>(c->type));
            return -1;
        }
        for (const Field& f : fields) {
            if (std::strcmp(f.name, local(c)) != 0) continue;
            if (!f.read) break;  // skipped child
            if (f.read(c) != 0) return -1;
            break;
        }
    }
    return 0;
}

std::function<int(xmlNodePtr)> text(std::string& into, bool& seen) {
    return [&into, &seen](xmlNodePtr c) {
        if (seen) return -1;
        seen = true;
        into = content_of(c);
        return 0;
    };
}

std::function<int(xmlNodePtr)> opt_text(std::optional<std::string>& into) {
    return [&into](xmlNodePtr c) {
        if (into) return -1;
        into = content_of(c);
        return 0;
    };
}

std::function<int(xmlNodePtr)> date(std::string& into, bool& seen) {
    return [&into, &seen](xmlNodePtr c) {
        if (seen || !has_text(c)) return -1;
        seen = true;
        into = content_of(c);
        return 0;
    };
}

std::function<int(xmlNodePtr)> mor(std::optional<Mor>& into, const char* expected) {
    return [&into, expected](xmlNodePtr c) {
        return ManagedObjectReference_Deserialize(c, into, expected);
    };
}

int int_of(xmlNodePtr c, int32_t& v) {
    const std::string s = content_of(c);
    int64_t wide = 0;
    if (virStrToLong_ll(s.c_str(), nullptr, 10, &wide) != 0 || wide < INT32_MIN || wide > INT32_MAX)
        return -1;
    v = static_cast<int32_t>(wide);
    return 0;
}

std::function<int(xmlNodePtr)> int_field(int32_t& into, bool& seen) {
    return [&into, &seen](xmlNodePtr c) {
        if (seen) return -1;
        seen = true;
        return int_of(c, into);
    };
}

int enum_lookup(const Enumeration& en, const std::string& s) {
    for (size_t i = 0; i < en.values.size(); ++i)
        if (s == en.values[i]) return static_cast<int>(i) + 1;
    return 0;
}

// The last child of the name decides; an unknown name is traced and leaves 0.
std::function<int(xmlNodePtr)> enum_field(const Enumeration& en, int& into) {
    return [&en, &into](xmlNodePtr c) {
        const std::string s = content_of(c);
        into = enum_lookup(en, s);
        if (into == 0) ESXTRACE(1, "Unknown value '%s' for %s.", s.c_str(), en.type);
        return 0;
    };
}

std::function<int(xmlNodePtr)> any(const DocPtr& doc, std::optional<AnyType>& into) {
    return [&doc, &into](xmlNodePtr c) { return AnyType_Deserialize(doc, c, into); };
}

const char* xsi_type(xmlNodePtr e) {
    static const xmlChar kXsi[] = "http://www.w3.org/2001/XMLSchema-instance";
    xmlAttrPtr a = xmlHasNsProp(e, BAD_CAST "type", kXsi);
    if (a == nullptr || a->children == nullptr) return a ? "" : nullptr;
    return reinterpret_cast<const char*>(a->children->content);
}

// Reads a list of records from `first` and its following siblings.
template <class T, class Read>
int read_list(xmlNodePtr first, std::vector<T>& list, Read read) {
    std::vector<T> out;
    for (xmlNodePtr c = first; c; c = c->next) {
        if (c->type != XML_ELEMENT_NODE) return -1;
        std::optional<T> item;
        if (read(c, item) != 0) return -1;
        out.push_back(std::move(*item));
    }
    for (T& t : out) list.push_back(std::move(t));
    return 0;
}

template <class T, class Read>
std::function<int(xmlNodePtr)> append(std::vector<T>& list, Read read) {
    return [&list, read](xmlNodePtr c) {
        std::optional<T> item;
        if (read(c, item) != 0) return -1;
        list.push_back(std::move(*item));
        return 0;
    };
}

bool valid_utf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t n;
        uint32_t cp;
        if ((c & 0xe0) == 0xc0) {
            n = 1;
            cp = c & 0x1f;
        } else if ((c & 0xf0) == 0xe0) {
            n = 2;
            cp = c & 0x0f;
        } else if ((c & 0xf8) == 0xf0) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + n >= s.size()) return false;
        for (size_t k = 1; k <= n; ++k) {
            const unsigned char d = s[i + k];
            if ((d & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3f);
        }
        if ((n == 1 && cp < 0x80) || (n == 2 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) ||
            (n == 3 && (cp < 0x10000 || cp > 0x10ffff)))
            return false;
        i += n + 1;
    }
    return true;
}

// Start tag of a written element.
void open_tag(std::string& out, const char* name, const char* xtype) {
    out += '<';
    out += name;
    out += " xmlns=\"urn:vim25\" xsi:type=\"";
    out += xtype;
    out += '"';
}

void close_tag(std::string& out, const char* name) {
    out += "</";
    out += name;
    out += '>';
}

int absent(const char* name, bool required) {
    (void)name;
    return required ? -1 : 0;
}

int boolean_ser(int code, const char* name, std::string& out) {
    return Enumeration_Serialize(Boolean_Enum, code, name, out, false);
}

int selection_spec_ser(const SelectionSpec& s, const char* name, std::string& out) {
    if (!s.traversal) {
        open_tag(out, name, "SelectionSpec");
        out += '>';
        if (s.name && String_SerializeValue(&*s.name, "name", out, false) != 0) return -1;
        close_tag(out, name);
        return 0;
    }
    open_tag(out, name, "TraversalSpec");
    out += '>';
    if ((s.name && String_SerializeValue(&*s.name, "name", out, false) != 0) ||
        String_SerializeValue(s.type.empty() ? nullptr : &s.type, "type", out, true) != 0 ||
        String_SerializeValue(s.path.empty() ? nullptr : &s.path, "path", out, true) != 0 ||
        boolean_ser(s.skip, "skip", out) != 0 ||
        SelectionSpec_SerializeList(&s.selectSet, "selectSet", out, false) != 0)
        return -1;
    close_tag(out, name);
    return 0;
}

}  // namespace

void set_trace(TraceFn fn) {
    g_trace = fn;
}

void trace(int level, const char* file, int line, const char* func, const char* format, ...) {
    if (g_trace == nullptr) return;
    char text[1024];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    g_trace(level, file, line, func, text);
}

bool command_variant() {
#ifdef ESX_COMMAND_VARIANT
    return true;
#else
    return false;
#endif
}

const char* type_name(Type t) {
    switch (t) {
        case Type::Undefined:
            return "undefined";
        case Type::Boolean:
            return "xsd:boolean";
        case Type::String:
            return "xsd:string";
        case Type::Short:
            return "xsd:short";
        case Type::Int:
            return "xsd:int";
        case Type::Long:
            return "xsd:long";
        case Type::Other:
            return "other";
    }
    return "unknown";
}

const Enumeration Boolean_Enum{"xsd:boolean", {"true", "false"}};
const Enumeration VirtualMachinePowerState_Enum{"VirtualMachinePowerState",
                                                {"poweredOff", "poweredOn", "suspended"}};
const Enumeration ObjectUpdateKind_Enum{"ObjectUpdateKind", {"enter", "leave", "modify"}};
const Enumeration PropertyChangeOp_Enum{"PropertyChangeOp",
                                        {"add", "remove", "assign", "indirectRemove"}};
const Enumeration VirtualMachineMovePriority_Enum{
    "VirtualMachineMovePriority", {"lowPriority", "highPriority", "defaultPriority"}};
const Enumeration TaskInfoState_Enum{"TaskInfoState", {"error", "queued", "running", "success"}};

// ---- dynamically typed values -------------------------------------------------------

int AnyType_Deserialize(const DocPtr& doc, xmlNodePtr e, std::optional<AnyType>& place) {
    if (place || e == nullptr) return -1;
    AnyType v;
    v.doc = doc;
    v.node = e;
    const char* t = xsi_type(e);
    if (t == nullptr) {
        ESXTRACE(1, "Missing 'type' property.");
        return -1;
    }
    v.other = t;
    v.value = content_of(e);
    const char* s = v.value.c_str();
    if (v.other == "xsd:boolean") {
        v.type = Type::Boolean;
        if (v.value == "true") {
            v.boolean = Boolean_True;
        } else if (v.value == "false") {
            v.boolean = Boolean_False;
        } else {
            ESXTRACE(1, "Unknown value.");
            return -1;
        }
    } else if (v.other == "xsd:string") {
        v.type = Type::String;
    } else if (v.other == "xsd:short" || v.other == "xsd:int") {
        const bool is_short = v.other == "xsd:short";
        int64_t n = 0;
        if (virStrToLong_ll(s, nullptr, 10, &n) != 0) {
            ESXTRACE(1, "Unknown value.");
            return -1;
        }
        if (is_short ? (n < INT16_MIN || n > INT16_MAX) : (n < INT32_MIN || n > INT32_MAX)) {
            ESXTRACE(1, "Value '%s' is out of %s range.", s, v.other.c_str());
            return -1;
        }
        v.type = is_short ? Type::Short : Type::Int;
        if (is_short)
            v.int16 = static_cast<int16_t>(n);
        else
            v.int32 = static_cast<int32_t>(n);
    } else if (v.other == "xsd:long") {
        if (virStrToLong_ll(s, nullptr, 10, &v.int64) != 0) {
            ESXTRACE(1, "Unknown value.");
            return -1;
        }
        v.type = Type::Long;
    } else {
        v.type = Type::Undefined;
    }
    place = std::move(v);
    return 0;
}

int AnyType_ExpectType(const AnyType& v, Type t) {
    if (v.type == t) return 0;
    ESXTRACE(1, "Expecting type '%s' but found '%s'.", type_name(t),
             v.type == Type::Other ? v.other.c_str() : type_name(v.type));
    return -1;
}

int Enumeration_CastFromAnyType(const Enumeration& en, const AnyType& v, int& code) {
    if (v.other != en.type) return -1;
    code = enum_lookup(en, v.value);
    if (code == 0) {
        ESXTRACE(1, "Unknown value '%s' for %s.", v.value.c_str(), en.type);
        return -1;
    }
    return 0;
}

// ---- readers ------------------------------------------------------------------------

int ManagedObjectReference_Deserialize(xmlNodePtr e, std::optional<Mor>& place,
                                       const char* expected) {
    if (place || e == nullptr) return -1;
    xmlChar* t = xmlGetNoNsProp(e, BAD_CAST "type");
    if (t == nullptr) return -1;
    std::string type = reinterpret_cast<const char*>(t);
    xmlFree(t);
    if (expected != nullptr && type != expected) {
        if (command_variant())
            ESXTRACE(1, "Expected type '%s' but found '%s'.", expected, type.c_str());
        return -1;
    }
    place = Mor{std::move(type), content_of(e)};
    return 0;
}

int ManagedObjectReference_CastFromAnyType(const AnyType& v, std::optional<Mor>& place,
                                           const char* expected) {
    if (v.other != "ManagedObjectReference") return -1;
    return ManagedObjectReference_Deserialize(v.node, place, expected);
}

const DynamicProperty* ObjectContent::find(std::string_view n) const {
    for (const DynamicProperty& p : propSet)
        if (p.name == n) return &p;
    return nullptr;
}

namespace {

int DynamicProperty_Deserialize(const DocPtr& doc, xmlNodePtr e,
                                std::optional<DynamicProperty>& place) {
    if (place) return -1;
    std::string name;
    bool has_name = false;
    std::optional<AnyType> val;
    if (read_children(e, {{"name", text(name, has_name)}, {"val", any(doc, val)}}) != 0 ||
        !has_name || !val)
        return -1;
    place = DynamicProperty{std::move(name), std::move(*val)};
    return 0;
}

int ObjectContent_Deserialize(const DocPtr& doc, xmlNodePtr e,
                              std::optional<ObjectContent>& place) {
    if (place) return -1;
    std::optional<Mor> obj;
    std::vector<DynamicProperty> props;
    auto prop = [&doc](xmlNodePtr c, std::optional<DynamicProperty>& p) {
        return DynamicProperty_Deserialize(doc, c, p);
    };
    if (read_children(e, {{"obj", mor(obj, nullptr)},
                          {"propSet", append<DynamicProperty>(props, prop)}}) != 0 ||
        !obj)
        return -1;
    place = ObjectContent{std::move(*obj), std::move(props)};
    return 0;
}

int AboutInfo_Deserialize(xmlNodePtr e, std::optional<AboutInfo>& place) {
    if (place) return -1;
    AboutInfo a;
    bool seen[11] = {};
    std::string* f[11] = {&a.name,          &a.fullName,      &a.vendor,      &a.version,
                          &a.build,         &a.localeVersion, &a.localeBuild, &a.osType,
                          &a.productLineId, &a.apiType,       &a.apiVersion};
    const char* names[11] = {"name",          "fullName",      "vendor",      "version",
                             "build",         "localeVersion", "localeBuild", "osType",
                             "productLineId", "apiType",       "apiVersion"};
    if (read_children(e, {{names[0], text(*f[0], seen[0])},
                          {names[1], text(*f[1], seen[1])},
                          {names[2], text(*f[2], seen[2])},
                          {names[3], text(*f[3], seen[3])},
                          {names[4], text(*f[4], seen[4])},
                          {names[5], text(*f[5], seen[5])},
                          {names[6], text(*f[6], seen[6])},
                          {names[7], text(*f[7], seen[7])},
                          {names[8], text(*f[8], seen[8])},
                          {names[9], text(*f[9], seen[9])},
                          {names[10], text(*f[10], seen[10])}}) != 0)
        return -1;
    for (bool s : seen)
        if (!s) return -1;
    place = std::move(a);
    return 0;
}

int ElementDescription_Deserialize(xmlNodePtr e, std::optional<ElementDescription>& place) {
    if (place) return -1;
    ElementDescription d;
    bool has_label = false, has_key = false;
    if (read_children(e, {{"label", text(d.label, has_label)},
                          {"summary", opt_text(d.summary)},
                          {"key", text(d.key, has_key)}}) != 0 ||
        !has_label || !has_key)
        return -1;
    place = std::move(d);
    return 0;
}

int ChoiceOption_Deserialize(xmlNodePtr e, std::optional<ChoiceOption>& place) {
    if (place) return -1;
    ChoiceOption o;
    int32_t index = 0;
    bool has_index = false;
    if (read_children(e, {{"valueIsReadonly", enum_field(Boolean_Enum, o.valueIsReadonly)},
                          {"choiceInfo", append<ElementDescription>(
                                             o.choiceInfo, ElementDescription_Deserialize)},
                          {"defaultIndex", int_field(index, has_index)}}) != 0)
        return -1;
    if (has_index) o.defaultIndex = index;
    place = std::move(o);
    return 0;
}

int PropertyChange_Deserialize(const DocPtr& doc, xmlNodePtr e,
                               std::optional<PropertyChange>& place) {
    if (place) return -1;
    PropertyChange p;
    bool has_name = false;
    if (read_children(e, {{"name", text(p.name, has_name)},
                          {"op", enum_field(PropertyChangeOp_Enum, p.op)},
                          {"val", any(doc, p.val)}}) != 0 ||
        !has_name || p.op == 0)
        return -1;
    place = std::move(p);
    return 0;
}

int ObjectUpdate_Deserialize(const DocPtr& doc, xmlNodePtr e, std::optional<ObjectUpdate>& place) {
    if (place) return -1;
    ObjectUpdate u;
    std::optional<Mor> obj;
    auto change = [&doc](xmlNodePtr c, std::optional<PropertyChange>& p) {
        return PropertyChange_Deserialize(doc, c, p);
    };
    if (read_children(e, {{"kind", enum_field(ObjectUpdateKind_Enum, u.kind)},
                          {"obj", mor(obj, nullptr)},
                          {"changeSet", append<PropertyChange>(u.changeSet, change)},
                          {"missingSet", {}}}) != 0 ||
        u.kind == 0 || !obj)
        return -1;
    u.obj = std::move(*obj);
    place = std::move(u);
    return 0;
}

int PropertyFilterUpdate_Deserialize(const DocPtr& doc, xmlNodePtr e,
                                     std::optional<PropertyFilterUpdate>& place) {
    if (place) return -1;
    PropertyFilterUpdate u;
    std::optional<Mor> filter;
    auto update = [&doc](xmlNodePtr c, std::optional<ObjectUpdate>& p) {
        return ObjectUpdate_Deserialize(doc, c, p);
    };
    if (read_children(e, {{"filter", mor(filter, nullptr)},
                          {"objectSet", append<ObjectUpdate>(u.objectSet, update)},
                          {"missingSet", {}}}) != 0 ||
        !filter)
        return -1;
    u.filter = std::move(*filter);
    place = std::move(u);
    return 0;
}

int Event_Deserialize(xmlNodePtr e, std::optional<Event>& place) {
    if (place) return -1;
    Event ev;
    bool k = false, c = false, t = false, u = false;
    if (read_children(e, {{"key", int_field(ev.key, k)},
                          {"chainId", int_field(ev.chainId, c)},
                          {"createdTime", date(ev.createdTime, t)},
                          {"userName", text(ev.userName, u)},
                          {"fullFormattedMessage", opt_text(ev.fullFormattedMessage)},
                          {"datacenter", {}},
                          {"computeResource", {}},
                          {"host", {}},
                          {"vm", {}}}) != 0 ||
        !k || !c || !t || !u)
        return -1;
    place = std::move(ev);
    return 0;
}

}  // namespace

int ObjectContent_DeserializeList(const DocPtr& doc, xmlNodePtr first,
                                  std::vector<ObjectContent>& list) {
    return read_list<ObjectContent>(first, list,
                                    [&doc](xmlNodePtr c, std::optional<ObjectContent>& p) {
                                        return ObjectContent_Deserialize(doc, c, p);
                                    });
}

int Event_DeserializeList(xmlNodePtr first, std::vector<Event>& list) {
    return read_list<Event>(first, list, Event_Deserialize);
}

int ServiceContent_Deserialize(xmlNodePtr e, std::optional<ServiceContent>& place) {
    if (place || e == nullptr) return -1;
    ServiceContent s;
    if (read_children(
            e, {{"rootFolder", mor(s.rootFolder, "Folder")},
                {"propertyCollector", mor(s.propertyCollector, "PropertyCollector")},
                {"viewManager", mor(s.viewManager, "ViewManager")},
                {"about", [&s](xmlNodePtr c) { return AboutInfo_Deserialize(c, s.about); }},
                {"setting", mor(s.setting, "OptionManager")},
                {"userDirectory", mor(s.userDirectory, "UserDirectory")},
                {"sessionManager", mor(s.sessionManager, "SessionManager")},
                {"authorizationManager", mor(s.authorizationManager, "AuthorizationManager")},
                {"perfManager", mor(s.perfManager, "PerformanceManager")},
                {"scheduledTaskManager", mor(s.scheduledTaskManager, "ScheduledTaskManager")},
                {"alarmManager", mor(s.alarmManager, "AlarmManager")},
                {"eventManager", mor(s.eventManager, "EventManager")},
                {"taskManager", mor(s.taskManager, "TaskManager")},
                {"extensionManager", mor(s.extensionManager, "ExtensionManager")},
                {"customizationSpecManager",
                 mor(s.customizationSpecManager, "CustomizationSpecManager")},
                {"customFieldsManager", mor(s.customFieldsManager, "CustomFieldsManager")},
                {"accountManager", mor(s.accountManager, "HostLocalAccountManager")},
                {"diagnosticManager", mor(s.diagnosticManager, "DiagnosticManager")},
                {"licenseManager", mor(s.licenseManager, "LicenseManager")},
                {"searchIndex", mor(s.searchIndex, "SearchIndex")},
                {"fileManager", mor(s.fileManager, "FileManager")},
                {"virtualDiskManager", mor(s.virtualDiskManager, "VirtualDiskManager")},
                {"virtualizationManager",
                 mor(s.virtualizationManager, "VirtualizationManager")}}) != 0 ||
        !s.rootFolder || !s.propertyCollector || !s.about)
        return -1;
    place = std::move(s);
    return 0;
}

int UserSession_Deserialize(xmlNodePtr e, std::optional<UserSession>& place) {
    if (place || e == nullptr) return -1;
    UserSession u;
    bool s[7] = {};
    if (read_children(e, {{"key", text(u.key, s[0])},
                          {"userName", text(u.userName, s[1])},
                          {"fullName", text(u.fullName, s[2])},
                          {"loginTime", date(u.loginTime, s[3])},
                          {"lastActiveTime", date(u.lastActiveTime, s[4])},
                          {"locale", text(u.locale, s[5])},
                          {"messageLocale", text(u.messageLocale, s[6])}}) != 0)
        return -1;
    for (bool b : s)
        if (!b) return -1;
    place = std::move(u);
    return 0;
}

int UserSession_CastFromAnyType(const AnyType& v, std::optional<UserSession>& place) {
    if (v.other != "UserSession") return -1;
    return UserSession_Deserialize(v.node, place);
}

int Fault_Deserialize(xmlNodePtr e, std::optional<Fault>& place) {
    if (place || e == nullptr) return -1;
    Fault f;
    bool c = false, s = false;
    if (read_children(e, {{"faultcode", text(f.faultcode, c)},
                          {"faultstring", text(f.faultstring, s)},
                          {"detail", {}}}) != 0 ||
        !c || !s)
        return -1;
    place = std::move(f);
    return 0;
}

int UpdateSet_Deserialize(const DocPtr& doc, xmlNodePtr e, std::optional<UpdateSet>& place) {
    if (place || e == nullptr) return -1;
    UpdateSet u;
    bool v = false;
    auto filter = [&doc](xmlNodePtr c, std::optional<PropertyFilterUpdate>& p) {
        return PropertyFilterUpdate_Deserialize(doc, c, p);
    };
    if (read_children(e, {{"version", text(u.version, v)},
                          {"filterSet", append<PropertyFilterUpdate>(u.filterSet, filter)}}) != 0 ||
        !v)
        return -1;
    place = std::move(u);
    return 0;
}

int VirtualMachineQuestionInfo_Deserialize(xmlNodePtr e,
                                           std::optional<VirtualMachineQuestionInfo>& place) {
    if (place || e == nullptr) return -1;
    VirtualMachineQuestionInfo q;
    bool id = false;
    if (read_children(
            e, {{"id", text(q.id, id)},
                {"text", opt_text(q.text)},
                {"choice", [&q](xmlNodePtr c) { return ChoiceOption_Deserialize(c, q.choice); }},
                {"message", {}}}) != 0 ||
        !id)
        return -1;
    place = std::move(q);
    return 0;
}

int VirtualMachineQuestionInfo_CastFromAnyType(const AnyType& v,
                                               std::optional<VirtualMachineQuestionInfo>& place) {
    if (v.other != "VirtualMachineQuestionInfo") return -1;
    return VirtualMachineQuestionInfo_Deserialize(v.node, place);
}

// ---- writers ------------------------------------------------------------------------

bool xml_escape(std::string_view s, std::string& out) {
    if (!valid_utf8(s)) return false;
    for (const char ch : s) {
        const unsigned char c = ch;
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\t':
                out += "&#9;";
                break;
            case '\n':
                out += "&#10;";
                break;
            case '\r':
                out += "&#13;";
                break;
            default:
                if (c < 0x20 || c == 0x7f) return false;
                out += ch;
        }
    }
    return true;
}

int String_SerializeValue(const std::string* v, const char* name, std::string& out, bool required) {
    if (name == nullptr) return -1;
    if (v == nullptr) return absent(name, required);
    open_tag(out, name, "xsd:string");
    out += '>';
    if (!xml_escape(*v, out)) {
        ESXTRACE(1, "Invalid argument.");
        return -1;
    }
    close_tag(out, name);
    return 0;
}

int String_SerializeList(const std::vector<std::string>& v, const char* name, std::string& out,
                         bool required) {
    if (v.empty()) return absent(name, required);
    for (const std::string& s : v)
        if (String_SerializeValue(&s, name, out, true) != 0) return -1;
    return 0;
}

int ManagedObjectReference_Serialize(const Mor* v, const char* name, std::string& out,
                                     bool required) {
    if (name == nullptr) return -1;
    if (v == nullptr) return absent(name, required);
    open_tag(out, name, "ManagedObjectReference");
    out += " type=\"";
    if (!xml_escape(v->type, out)) return -1;
    out += "\">";
    if (!xml_escape(v->value, out)) return -1;
    close_tag(out, name);
    return 0;
}

int ManagedObjectReference_SerializeList(const std::vector<Mor>& v, const char* name,
                                         std::string& out, bool required) {
    if (v.empty()) return absent(name, required);
    for (const Mor& m : v)
        if (ManagedObjectReference_Serialize(&m, name, out, true) != 0) return -1;
    return 0;
}

int Enumeration_Serialize(const Enumeration& en, int code, const char* name, std::string& out,
                          bool required) {
    if (name == nullptr) return -1;
    if (code == 0) return absent(name, required);
    if (code < 0 || code > static_cast<int>(en.values.size())) {
        ESXTRACE(1, "Invalid argument.");
        return -1;
    }
    open_tag(out, name, en.type);
    out += '>';
    out += en.values[code - 1];
    close_tag(out, name);
    return 0;
}

int SelectionSpec_SerializeList(const SelectionSpecList* v, const char* name, std::string& out,
                                bool required) {
    if (v == nullptr || v->empty()) return absent(name, required);
    for (const auto& s : *v)
        if (s == nullptr || selection_spec_ser(*s, name, out) != 0) return -1;
    return 0;
}

int ObjectSpec_Serialize(const ObjectSpec* v, const char* name, std::string& out, bool required) {
    if (name == nullptr) return -1;
    if (v == nullptr) return absent(name, required);
    open_tag(out, name, "ObjectSpec");
    out += '>';
    if (ManagedObjectReference_Serialize(v->obj ? &*v->obj : nullptr, "obj", out, true) != 0 ||
        boolean_ser(v->skip, "skip", out) != 0 ||
        SelectionSpec_SerializeList(v->selectSet, "selectSet", out, false) != 0)
        return -1;
    close_tag(out, name);
    return 0;
}

int PropertySpec_Serialize(const PropertySpec* v, const char* name, std::string& out,
                           bool required) {
    if (name == nullptr) return -1;
    if (v == nullptr) return absent(name, required);
    open_tag(out, name, "PropertySpec");
    out += '>';
    if (String_SerializeValue(v->type.empty() ? nullptr : &v->type, "type", out, true) != 0 ||
        boolean_ser(v->all, "all", out) != 0 ||
        String_SerializeList(v->pathSet, "pathSet", out, false) != 0)
        return -1;
    close_tag(out, name);
    return 0;
}

int PropertyFilterSpec_Serialize(const PropertyFilterSpec* v, const char* name, std::string& out,
                                 bool required) {
    if (name == nullptr) return -1;
    if (v == nullptr) return absent(name, required);
    open_tag(out, name, "PropertyFilterSpec");
    out += '>';
    if (v->propSet.empty() || v->objectSet.empty()) return -1;
    for (const PropertySpec& p : v->propSet)
        if (PropertySpec_Serialize(&p, "propSet", out, true) != 0) return -1;
    for (const ObjectSpec& o : v->objectSet)
        if (ObjectSpec_Serialize(&o, "objectSet", out, true) != 0) return -1;
    close_tag(out, name);
    return 0;
}

int PropertyFilterSpec_SerializeList(const std::vector<PropertyFilterSpec>& v, const char* name,
                                     std::string& out, bool required) {
    if (v.empty()) return absent(name, required);
    for (const PropertyFilterSpec& s : v)
        if (PropertyFilterSpec_Serialize(&s, name, out, true) != 0) return -1;
    return 0;
}

const char kEnvelopeHead[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "xmlns:soapenc=\"http://schemas.xmlsoap.org/soap/encoding/\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
    "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"><soapenv:Body>";

std::string request_head(const char* method) {
    std::string s = kEnvelopeHead;
    s += '<';
    s += method;
    s += " xmlns=\"urn:vim25\">";
    return s;
}

std::string request_tail(const char* method) {
    return std::string("</") + method + "></soapenv:Body></soapenv:Envelope>";
}

// ---- helpers ------------------------------------------------------------------------

int virStrToLong_ll(const char* s, const char** end, int base, int64_t* value) {
    if (s == nullptr || value == nullptr) return -1;
    char* e = nullptr;
    errno = 0;
    const long long v = std::strtoll(s, &e, base);
    if (errno != 0 || e == s || (end == nullptr && *e != '\0')) return -1;
    if (end != nullptr) *end = e;
    *value = v;
    return 0;
}

int esx_StrToLong_i(const char* s, const char** end, int base, int32_t* value) {
    if (s == nullptr || value == nullptr) return -1;
    char* e = nullptr;
    errno = 0;
    const long v = std::strtol(s, &e, base);
    if (errno != 0 || e == s || (end == nullptr && *e != '\0') || v < INT32_MIN || v > INT32_MAX)
        return -1;
    if (end != nullptr) *end = e;
    *value = static_cast<int32_t>(v);
    return 0;
}

namespace {
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

int esx_UUIDParse(const char* text, Uuid& out) {
    if (text == nullptr) return -1;
    const char* p = text;
    for (size_t i = 0; i < out.size(); ++i) {
        while (*p == '-' || *p == ' ') ++p;
        const int hi = hex_value(p[0]);
        if (hi < 0) return -1;
        const int lo = hex_value(p[1]);
        if (lo < 0) return -1;
        out[i] = static_cast<unsigned char>(hi << 4 | lo);
        p += 2;
    }
    return 0;
}

std::string esx_UUIDFormat(const Uuid& u) {
    char s[37];
    std::snprintf(s, sizeof s,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[0],
                  u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13],
                  u[14], u[15]);
    return s;
}

int esx_ParseVirtualMachineIDString(const char* text, int* id) {
    if (text == nullptr || id == nullptr) return -1;
    const char* digits = std::strncmp(text, "vm-", 3) == 0 ? text + 3 : text;
    int32_t v = 0;
    if (esx_StrToLong_i(digits, nullptr, 10, &v) != 0 || v <= 0) {
        ESXTRACE(1, "Could not parse positive integer from '%s'.", text);
        return -1;
    }
    *id = v;
    return 0;
}

// ---- hash table ---------------------------------------------------------------------

HashTable::HashTable(int size) : buckets_(size > 0 ? size : 256) {}

HashTable::~HashTable() = default;

uint32_t HashTable::compute_key(const char* name, int size) {
    uint32_t v =
        30u * static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(name[0])));
    for (const char* p = name; *p; ++p)
        v ^= (v << 5) + (v >> 3) +
             static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*p)));
    return v % static_cast<uint32_t>(size);
}

void* HashTable::lookup(const char* name) const {
    if (name == nullptr) return nullptr;
    for (const Entry& e : buckets_[compute_key(name, size())])
        if (e.name == name) return e.payload;
    return nullptr;
}

int HashTable::add(const char* name, void* payload) {
    if (name == nullptr) return -1;
    auto& chain = buckets_[compute_key(name, size())];
    for (const Entry& e : chain)
        if (e.name == name) return -1;
    const size_t passed = chain.empty() ? 0 : chain.size() - 1;
    chain.push_back(Entry{name, payload});
    ++count_;
    if (passed > 8) grow(8 * size());
    return 0;
}

int HashTable::remove(const char* name, void (*free_payload)(void*)) {
    if (name == nullptr) return -1;
    auto& chain = buckets_[compute_key(name, size())];
    for (auto it = chain.begin(); it != chain.end(); ++it) {
        if (it->name != name) continue;
        if (free_payload) free_payload(it->payload);
        chain.erase(it);
        --count_;
        return 0;
    }
    return -1;
}

int HashTable::grow(int new_size) {
    if (new_size < 8 || new_size > 8 * 2048) return -1;
    std::vector<std::vector<Entry>> next(new_size);
    for (auto& chain : buckets_)
        for (Entry& e : chain) next[compute_key(e.name.c_str(), new_size)].push_back(std::move(e));
    buckets_ = std::move(next);
    return 0;
}

void HashTable::free_all(void (*free_payload)(void*)) {
    for (auto& chain : buckets_) {
        for (Entry& e : chain)
            if (free_payload) free_payload(e.payload);
        chain.clear();
    }
    count_ = 0;
}

}  // namespace esx
