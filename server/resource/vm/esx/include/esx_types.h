// The vSphere records the client sends and reads, their XML form, and the plumbing the
// client shares with its callers (trace hook, hash table, UUID and id texts). Replies are
// read from libxml2 element trees; requests are written as text. Every reader fails on a
// record it cannot read whole and leaves its place empty.
#pragma once

#include <libxml/tree.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace esx {

// The client's trace lines go to the program's own log through this hook (none: dropped).
using TraceFn = void (*)(int level, const char* file, int line, const char* func, const char* text);
void set_trace(TraceFn fn);
void trace(int level, const char* file, int line, const char* func, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
#define ESXTRACE(lv, ...) ::esx::trace(lv, __FILE__, __LINE__, __func__, __VA_ARGS__)

// Whether this build is the power-state command's copy of the client.
bool command_variant();

// ---- values -------------------------------------------------------------------------

struct Mor {  // managed object reference
    std::string type;
    std::string value;
};

enum class Type { Undefined, Boolean, String, Short, Int, Long, Other };
const char* type_name(Type t);

enum { Boolean_Undefined = 0, Boolean_True = 1, Boolean_False = 2 };

// A parsed reply document, shared by every value read from it that must be read again
// (dynamically typed values keep their element for the later cast).
using DocPtr = std::shared_ptr<xmlDoc>;

struct AnyType {
    DocPtr doc;
    xmlNodePtr node = nullptr;  // the element, inside doc
    Type type = Type::Undefined;
    std::string other;  // the xsi:type text
    std::string value;  // the text content
    int boolean = Boolean_Undefined;
    int16_t int16 = 0;
    int32_t int32 = 0;
    int64_t int64 = 0;
};
int AnyType_Deserialize(const DocPtr& doc, xmlNodePtr e, std::optional<AnyType>& place);
int AnyType_ExpectType(const AnyType& v, Type t);

// Enumerations: vSphere type name and value names by code (1 up; 0 is undefined).
struct Enumeration {
    const char* type;
    std::vector<const char*> values;
};
extern const Enumeration Boolean_Enum, VirtualMachinePowerState_Enum, ObjectUpdateKind_Enum,
    PropertyChangeOp_Enum, VirtualMachineMovePriority_Enum, TaskInfoState_Enum;
enum { PowerState_poweredOff = 1, PowerState_poweredOn = 2, PowerState_suspended = 3 };
enum { Update_enter = 1, Update_leave = 2, Update_modify = 3 };
enum { Op_add = 1, Op_remove = 2, Op_assign = 3, Op_indirectRemove = 4 };
enum { Priority_low = 1, Priority_high = 2, Priority_default = 3 };
enum { Task_error = 1, Task_queued = 2, Task_running = 3, Task_success = 4 };
int Enumeration_CastFromAnyType(const Enumeration& en, const AnyType& v, int& code);

// ---- records read from replies ------------------------------------------------------

struct DynamicProperty {
    std::string name;
    AnyType val;
};
struct ObjectContent {
    Mor obj;
    std::vector<DynamicProperty> propSet;
    const DynamicProperty* find(std::string_view name) const;
};
struct AboutInfo {
    std::string name, fullName, vendor, version, build, localeVersion, localeBuild, osType,
        productLineId, apiType, apiVersion;
};
struct ServiceContent {
    std::optional<Mor> rootFolder, propertyCollector, viewManager;
    std::optional<AboutInfo> about;
    std::optional<Mor> setting, userDirectory, sessionManager, authorizationManager, perfManager,
        scheduledTaskManager, alarmManager, eventManager, taskManager, extensionManager,
        customizationSpecManager, customFieldsManager, accountManager, diagnosticManager,
        licenseManager, searchIndex, fileManager, virtualDiskManager, virtualizationManager;
};
struct UserSession {
    std::string key, userName, fullName, loginTime, lastActiveTime, locale, messageLocale;
};
struct Fault {
    std::string faultcode, faultstring;
};
struct Event {
    int32_t key = 0, chainId = 0;
    std::string createdTime, userName;
    std::optional<std::string> fullFormattedMessage;
};
struct PropertyChange {
    std::string name;
    int op = 0;
    std::optional<AnyType> val;
};
struct ObjectUpdate {
    int kind = 0;
    Mor obj;
    std::vector<PropertyChange> changeSet;
};
struct PropertyFilterUpdate {
    Mor filter;
    std::vector<ObjectUpdate> objectSet;
};
struct UpdateSet {
    std::string version;
    std::vector<PropertyFilterUpdate> filterSet;
};
struct ElementDescription {
    std::string label, key;
    std::optional<std::string> summary;
};
struct ChoiceOption {
    int valueIsReadonly = 0;
    std::vector<ElementDescription> choiceInfo;
    std::optional<int32_t> defaultIndex;
};
struct VirtualMachineQuestionInfo {
    std::string id;
    std::optional<std::string> text;
    std::optional<ChoiceOption> choice;
};
struct VirtualMachineContext {
    std::vector<ObjectContent> vmContent;  // the found VM first
    std::optional<VirtualMachineQuestionInfo> questionInfo;
};

// Readers (0 or -1; the place must be empty and stays so on failure). The document is
// kept by values that need it later.
int ManagedObjectReference_Deserialize(xmlNodePtr e, std::optional<Mor>& place,
                                       const char* expected);
int ObjectContent_DeserializeList(const DocPtr& doc, xmlNodePtr first,
                                  std::vector<ObjectContent>& list);
int ServiceContent_Deserialize(xmlNodePtr e, std::optional<ServiceContent>& place);
int UserSession_Deserialize(xmlNodePtr e, std::optional<UserSession>& place);
int Fault_Deserialize(xmlNodePtr e, std::optional<Fault>& place);
int Event_DeserializeList(xmlNodePtr first, std::vector<Event>& list);
int UpdateSet_Deserialize(const DocPtr& doc, xmlNodePtr e, std::optional<UpdateSet>& place);
int VirtualMachineQuestionInfo_Deserialize(xmlNodePtr e,
                                           std::optional<VirtualMachineQuestionInfo>& place);
// Casts of a dynamically typed value after its xsi:type check (a different type: -1, no
// trace).
int ManagedObjectReference_CastFromAnyType(const AnyType& v, std::optional<Mor>& place,
                                           const char* expected);
int UserSession_CastFromAnyType(const AnyType& v, std::optional<UserSession>& place);
int VirtualMachineQuestionInfo_CastFromAnyType(const AnyType& v,
                                               std::optional<VirtualMachineQuestionInfo>& place);

// ---- records written into requests --------------------------------------------------

struct SelectionSpec;
using SelectionSpecList = std::vector<std::shared_ptr<SelectionSpec>>;
// A selection spec names a traversal spec; when it carries one (type and path set) it is
// written as that traversal spec.
struct SelectionSpec {
    std::optional<std::string> name;
    bool traversal = false;
    std::string type, path;
    int skip = Boolean_Undefined;
    SelectionSpecList selectSet;
};
struct ObjectSpec {
    std::optional<Mor> obj;
    int skip = Boolean_Undefined;
    const SelectionSpecList* selectSet = nullptr;  // borrowed
};
struct PropertySpec {
    std::string type;
    int all = Boolean_Undefined;
    std::vector<std::string> pathSet;
};
struct PropertyFilterSpec {
    std::vector<PropertySpec> propSet;
    std::vector<ObjectSpec> objectSet;
};

// Writers append one element named `name` (0, or -1 with a partial text the caller drops).
// An absent value writes nothing: -1 when required, else 0.
int String_SerializeValue(const std::string* v, const char* name, std::string& out, bool required);
int String_SerializeList(const std::vector<std::string>& v, const char* name, std::string& out,
                         bool required);
int ManagedObjectReference_Serialize(const Mor* v, const char* name, std::string& out,
                                     bool required);
int ManagedObjectReference_SerializeList(const std::vector<Mor>& v, const char* name,
                                         std::string& out, bool required);
int Enumeration_Serialize(const Enumeration& en, int code, const char* name, std::string& out,
                          bool required);
int SelectionSpec_SerializeList(const SelectionSpecList* v, const char* name, std::string& out,
                                bool required);
int ObjectSpec_Serialize(const ObjectSpec* v, const char* name, std::string& out, bool required);
int PropertySpec_Serialize(const PropertySpec* v, const char* name, std::string& out,
                           bool required);
int PropertyFilterSpec_Serialize(const PropertyFilterSpec* v, const char* name, std::string& out,
                                 bool required);
int PropertyFilterSpec_SerializeList(const std::vector<PropertyFilterSpec>& v, const char* name,
                                     std::string& out, bool required);
// Text as XML character data: & < > and " as entity references; tab, line feed and
// carriage return as character references; other control characters and text that is
// not UTF-8 are refused (false), so no value can break the request's form.
bool xml_escape(std::string_view text, std::string& out);

// The envelope around a method element and its parameters.
std::string request_head(const char* method);
std::string request_tail(const char* method);
extern const char kEnvelopeHead[];

// ---- helpers ------------------------------------------------------------------------

// Strict conversions: digits required, no overflow, and with no end place nothing after
// the number.
int virStrToLong_ll(const char* s, const char** end, int base, int64_t* value);
int esx_StrToLong_i(const char* s, const char** end, int base, int32_t* value);

using Uuid = std::array<unsigned char, 16>;
int esx_UUIDParse(const char* text, Uuid& out);
std::string esx_UUIDFormat(const Uuid& u);
// "42" or "vm-42": a number above 0.
int esx_ParseVirtualMachineIDString(const char* text, int* id);

// String-keyed hash table of the connection's domain handles: the bucket of a name is a
// fixed function of its characters; a chain longer than 8 grows the table eightfold.
class HashTable {
  public:
    explicit HashTable(int size);
    ~HashTable();
    HashTable(const HashTable&) = delete;
    HashTable& operator=(const HashTable&) = delete;
    void* lookup(const char* name) const;
    int add(const char* name, void* payload);                             // -1: present
    int remove(const char* name, void (*free_payload)(void*) = nullptr);  // -1: absent
    int grow(int size);
    int size() const { return static_cast<int>(buckets_.size()); }
    int count() const { return count_; }
    void free_all(void (*free_payload)(void*));
    static uint32_t compute_key(const char* name, int size);

  private:
    struct Entry {
        std::string name;
        void* payload;
    };
    std::vector<std::vector<Entry>> buckets_;  // the first entry in place, then the chain
    int count_ = 0;
};

}  // namespace esx
