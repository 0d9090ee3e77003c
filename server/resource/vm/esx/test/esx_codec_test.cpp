// The vSphere records' XML form: what the readers take and refuse, what the writers emit,
// the reply's status and fault handling, and the hash, UUID and id helpers.
#include <gtest/gtest.h>
#include <libxml/parser.h>

#include <string>
#include <vector>

#include "esx_client.h"
#include "esx_types.h"

namespace {

// Filled by capture and emptied by SetUp. The table tests also empty it before each case, so that
// a text left by one case cannot satisfy the next.
std::vector<std::string> g_traces;

void capture(int, const char*, int, const char*, const char* text) {
    g_traces.emplace_back(text);
}

// Hooks the client's trace for the length of one test and holds the tree parsed last. Nodes
// returned by parse() point into that tree, so a test uses them before it calls parse() again.
class Codec : public ::testing::Test {
  protected:
    void SetUp() override {
        g_traces.clear();
        esx::set_trace(capture);
    }
    // Unhooks capture so that client calls made outside this fixture no longer append to g_traces.
    void TearDown() override { esx::set_trace(nullptr); }

    // The root element of a parsed fragment; the namespaces a reply declares are set.
    xmlNodePtr parse(const std::string& body) {
        // The default namespace puts unprefixed elements of the body in urn:vim25, as in a reply.
        // Without the xsi and xsd declarations the prefixes used in xsi:type attributes would be
        // unbound.
        const std::string xml =
            "<r xmlns=\"urn:vim25\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
            "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\">" +
            body + "</r>";
        xmlDocPtr d = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr,
                                    XML_PARSE_NONET);
        // EXPECT is used because the ASSERT macros return without a value, which a function
        // returning a node cannot do.
        EXPECT_NE(d, nullptr) << xml;
        // Replaces the fixture's hold on the previous document, so nodes of an earlier parse()
        // must be taken as gone.
        doc_ = esx::DocPtr(d, xmlFreeDoc);
        // Gives the first child of the root. When the body holds several records, the others
        // follow as its siblings, which is what the list readers walk.
        return xmlDocGetRootElement(d)->children;
    }

    bool traced(const std::string& text) const {
        for (const std::string& t : g_traces)
            if (t == text) return true;
        return false;
    }

    esx::DocPtr doc_;
};

// A complete session record. The cases below are made from it by editing the text, each with a
// single change.
const char kSession[] =
    "<returnval><key>52a</key><userName>root</userName><fullName>Root</fullName>"
    "<loginTime>2026-01-01T00:00:00Z</loginTime><lastActiveTime>2026-01-01T00:00:00Z"
    "</lastActiveTime><locale>en</locale><messageLocale>en</messageLocale></returnval>";

TEST_F(Codec, RecordReadersTakeElementsOnlyAndCheckRequiredFields) {
    struct Case {
        const char* name;
        std::string xml;
        bool ok;
        const char* trace;
    };
    // Puts a line break and two spaces before userName. libxml2 keeps them as a text node, whose
    // type number is the 3 in the expected trace.
    std::string spaced = kSession;
    spaced.replace(spaced.find("<userName>"), 0, "\n  ");
    std::string no_locale = kSession;
    no_locale.erase(no_locale.find("<messageLocale>"),
                    std::string("<messageLocale>en</messageLocale>").size());
    std::string twice = kSession;
    // A second key goes in while the first stays, so the case fails on the repetition and not on a
    // missing field.
    twice.replace(twice.find("<userName>"), 0, "<key>again</key>");
    std::string empty_time = kSession;
    // The element stays but loses its text, which checks that a required date must have content
    // and not merely be present.
    empty_time.replace(empty_time.find("<loginTime>"),
                       std::string("<loginTime>2026-01-01T00:00:00Z</loginTime>").size(),
                       "<loginTime/>");
    std::string unknown_child = kSession;
    // The inserted child has a child of its own, so the reader has to pass over a whole subtree to
    // reach userName.
    unknown_child.replace(unknown_child.find("<userName>"), 0, "<extra><x/></extra>");
    const Case cases[] = {
        {"complete", kSession, true, nullptr},
        {"whitespace between children", spaced, false, "Wrong XML element type 3."},
        {"messageLocale missing", no_locale, false, nullptr},
        {"key repeated", twice, false, nullptr},
        {"date without text", empty_time, false, nullptr},
        {"unknown child passed over", unknown_child, true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, the text traced by the whitespace case could answer for a later case.
        g_traces.clear();
        std::optional<esx::UserSession> s;
        EXPECT_EQ(esx::UserSession_Deserialize(parse(c.xml), s), c.ok ? 0 : -1);
        // The optional must agree with the return code: a refused record leaves no half-filled
        // session behind.
        EXPECT_EQ(s.has_value(), c.ok);
        if (c.trace) {
            EXPECT_TRUE(traced(c.trace));
        }
    }
}

TEST_F(Codec, EventWithoutMessageReadsAndSkippedChildrenAreIgnored) {
    // Holds no fullFormattedMessage, which is optional, and a vm child with nested content, which
    // the reader must skip without failing.
    const std::string ev =
        "<returnval><key>7</key><chainId>7</chainId><createdTime>2026-01-01T00:00:00Z"
        "</createdTime><userName>u</userName><vm><name>x</name></vm></returnval>";
    std::vector<esx::Event> events;
    // Two records side by side under the root, so a single call has to return both in document
    // order.
    ASSERT_EQ(esx::Event_DeserializeList(parse(ev + ev), events), 0);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].key, 7);
    EXPECT_FALSE(events[0].fullFormattedMessage);
    // Emptied first, so that the check after the failing read shows whether that read added
    // anything.
    events.clear();
    // Only key is given. The other required fields are missing, and the list reader must then fail
    // as a whole.
    EXPECT_EQ(esx::Event_DeserializeList(parse("<returnval><key>7</key></returnval>"), events), -1);
    EXPECT_TRUE(events.empty());
}

TEST_F(Codec, DynamicValuesByTheirXsiType) {
    struct Case {
        const char* type;
        const char* value;
        bool ok;
        const char* trace;
    };
    // Pairs of values on both sides of a limit: 2147483647 is the largest 32-bit number and
    // 2147483648 one too many, likewise 32767 and 32768 for 16 bits. One past the 64-bit limit
    // gives the text for an unreadable number, not a range text. A type name outside xsd is
    // accepted with its text unchecked.
    const Case cases[] = {
        {"xsd:int", "2147483647", true, nullptr},
        {"xsd:int", "2147483648", false, "Value '2147483648' is out of xsd:int range."},
        {"xsd:short", "32767", true, nullptr},
        {"xsd:short", "32768", false, "Value '32768' is out of xsd:short range."},
        {"xsd:short", "-32768", true, nullptr},
        {"xsd:int", "12x", false, "Unknown value."},
        {"xsd:long", "9223372036854775807", true, nullptr},
        {"xsd:long", "9223372036854775808", false, "Unknown value."},
        {"xsd:boolean", "true", true, nullptr},
        {"xsd:boolean", "yes", false, "Unknown value."},
        {"xsd:string", "", true, nullptr},
        {"VirtualMachinePowerState", "poweredOn", true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.value);
        g_traces.clear();
        std::optional<esx::AnyType> v;
        const std::string xml =
            std::string("<val xsi:type=\"") + c.type + "\">" + c.value + "</val>";
        EXPECT_EQ(esx::AnyType_Deserialize(doc_, parse(xml), v), c.ok ? 0 : -1);
        // A null trace means the case makes no claim about traces, not that none was written.
        if (c.trace) {
            EXPECT_TRUE(traced(c.trace));
        }
    }
    std::optional<esx::AnyType> untyped;
    // Without xsi:type the reader cannot tell how to take the text, so even a plain 1 is refused.
    EXPECT_EQ(esx::AnyType_Deserialize(doc_, parse("<val>1</val>"), untyped), -1);
    EXPECT_TRUE(traced("Missing 'type' property."));

    std::optional<esx::AnyType> state;
    // Reading succeeds although paused is no known power state. The text is checked only when the
    // value is cast to the enumeration, so a caller has to test the cast's result as well.
    ASSERT_EQ(esx::AnyType_Deserialize(
                  doc_, parse("<val xsi:type=\"VirtualMachinePowerState\">paused</val>"), state),
              0);
    int code = 0;
    EXPECT_EQ(esx::Enumeration_CastFromAnyType(esx::VirtualMachinePowerState_Enum, *state, code),
              -1);
    EXPECT_TRUE(traced("Unknown value 'paused' for VirtualMachinePowerState."));
    // A value of a type outside xsd is reported as undefined, not under its own type name.
    EXPECT_EQ(esx::AnyType_ExpectType(*state, esx::Type::String), -1);
    EXPECT_TRUE(traced("Expecting type 'xsd:string' but found 'undefined'."));
}

TEST_F(Codec, ReferencesOfTheExpectedTypeOnly) {
    std::optional<esx::Mor> m;
    xmlNodePtr dc = parse("<obj type=\"Datacenter\">datacenter-2</obj>");
    // The element is well formed, and only its type attribute differs from the one asked for. The
    // result must stay empty.
    EXPECT_EQ(esx::ManagedObjectReference_Deserialize(dc, m, "Folder"), -1);
    EXPECT_FALSE(m);
    // A null expected type switches the comparison off, so the same node now reads.
    EXPECT_EQ(esx::ManagedObjectReference_Deserialize(dc, m, nullptr), 0);
    EXPECT_EQ(m->value, "datacenter-2");

    const std::string about =
        "<about><name>n</name><fullName>f</fullName><vendor>v</vendor><version>6.0.0</version>"
        "<build>1</build><localeVersion>1</localeVersion><localeBuild>1</localeBuild>"
        "<osType>x</osType><productLineId>esx</productLineId><apiType>HostAgent</apiType>"
        "<apiVersion>6.0</apiVersion></about>";
    const std::string good =
        "<returnval><rootFolder type=\"Folder\">ha-folder-root</rootFolder>"
        "<propertyCollector type=\"PropertyCollector\">ha-pc</propertyCollector>" +
        about + "<searchIndex type=\"SearchIndex\">ha-si</searchIndex></returnval>";
    std::optional<esx::ServiceContent> sc;
    ASSERT_EQ(esx::ServiceContent_Deserialize(parse(good), sc), 0);
    EXPECT_EQ(sc->about->apiVersion, "6.0");
    std::string wrong = good;
    // Thirteen characters are the eleven of SearchIndex and its two quotes. The quotes in the
    // search keep it from matching the element name searchIndex.
    wrong.replace(wrong.find("\"SearchIndex\""), 13, "\"FileManager\"");
    sc.reset();
    EXPECT_EQ(esx::ServiceContent_Deserialize(parse(wrong), sc), -1);
    std::string no_about = good;
    // Removes the whole about element, so a required record is missing while every reference stays
    // valid.
    no_about.erase(no_about.find("<about>"), about.size());
    EXPECT_EQ(esx::ServiceContent_Deserialize(parse(no_about), sc), -1);
}

TEST_F(Codec, UpdateKindMustBeKnown) {
    // The %s is only a marker that with_kind replaces in the string; no printf formatting takes
    // place.
    const std::string update =
        "<returnval><version>2</version><filterSet><filter type=\"PropertyFilter\">f1</filter>"
        "<objectSet><kind>%s</kind><obj type=\"Task\">task-1</obj><changeSet><name>info.state"
        "</name><op>assign</op><val xsi:type=\"TaskInfoState\">success</val></changeSet>"
        "</objectSet></filterSet></returnval>";
    auto with_kind = [&](const char* kind) {
        std::string s = update;
        s.replace(s.find("%s"), 2, kind);
        return s;
    };
    std::optional<esx::UpdateSet> u;
    ASSERT_EQ(esx::UpdateSet_Deserialize(doc_, parse(with_kind("enter")), u), 0);
    // at() throws when a level is empty, so a reader that dropped the filter, object or change set
    // fails the test instead of reading past the end.
    const esx::PropertyChange& change = u->filterSet.at(0).objectSet.at(0).changeSet.at(0);
    int state = 0;
    // The value passes two steps: the update reader keeps it as a dynamic value, and the cast then
    // turns success into Task_success.
    EXPECT_EQ(esx::Enumeration_CastFromAnyType(esx::TaskInfoState_Enum, *change.val, state), 0);
    EXPECT_EQ(state, esx::Task_success);
    u.reset();
    // Everything but the kind is unchanged, so one unknown word deep inside the set makes the
    // whole update fail.
    EXPECT_EQ(esx::UpdateSet_Deserialize(doc_, parse(with_kind("arrive")), u), -1);
    EXPECT_TRUE(traced("Unknown value 'arrive' for ObjectUpdateKind."));
}

TEST_F(Codec, WritersLeaveOutOptionalAndRefuseRequiredAbsentValues) {
    std::string out;
    esx::PropertySpec p;
    p.type = "VirtualMachine";
    // Only type is set, and the output shows that unset members leave no empty element behind. The
    // namespace is written on each element, so the text is compared in full.
    ASSERT_EQ(esx::PropertySpec_Serialize(&p, "propSet", out, true), 0);
    EXPECT_EQ(out,
              "<propSet xmlns=\"urn:vim25\" xsi:type=\"PropertySpec\"><type xmlns=\"urn:vim25\" "
              "xsi:type=\"xsd:string\">VirtualMachine</type></propSet>");
    out.clear();
    // The last argument says whether the value is required. An absent value writes nothing and
    // succeeds when it is false, and fails when it is true.
    EXPECT_EQ(esx::PropertySpec_Serialize(nullptr, "propSet", out, false), 0);
    EXPECT_EQ(out, "");
    EXPECT_EQ(esx::PropertySpec_Serialize(nullptr, "propSet", out, true), -1);
    esx::ObjectSpec o;  // no obj: the whole spec fails
    esx::PropertyFilterSpec f;
    f.propSet.push_back(p);
    f.objectSet.push_back(o);
    // The property part is valid, so the failure comes from the object part and has to travel up
    // through the enclosing writer.
    EXPECT_EQ(esx::PropertyFilterSpec_Serialize(&f, "specSet", out, true), -1);
    out.clear();
    // 3 is not a value of the Boolean enumeration. It is refused even though the field is
    // optional, because optional covers an absent value and not a wrong one.
    EXPECT_EQ(esx::Enumeration_Serialize(esx::Boolean_Enum, 3, "skip", out, false), -1);
    EXPECT_TRUE(traced("Invalid argument."));

    esx::SelectionSpecList traversal;
    ASSERT_EQ(esx::esx_BuildFullTraversalSpecList(traversal), 0);
    // Ten steps here against the eight that the command's copy builds; the two expectations have
    // to be kept apart.
    EXPECT_EQ(traversal.size(), 10u);
    out.clear();
    ASSERT_EQ(esx::SelectionSpec_SerializeList(&traversal, "selectSet", out, false), 0);
    // The list holds two kinds of entry behind one base type. A step is written as TraversalSpec
    // with its name, and a mention of another step as a plain SelectionSpec holding only the name.
    EXPECT_NE(out.find("<selectSet xmlns=\"urn:vim25\" xsi:type=\"TraversalSpec\"><name "
                       "xmlns=\"urn:vim25\" xsi:type=\"xsd:string\">visitFolders</name>"),
              std::string::npos);
    EXPECT_NE(out.find("xsi:type=\"SelectionSpec\"><name xmlns=\"urn:vim25\" "
                       "xsi:type=\"xsd:string\">resourcePoolToVm</name></selectSet>"),
              std::string::npos);
}

TEST_F(Codec, TextIsEscapedAndReadsBackUnchanged) {
    // Covers markup characters, quotes, white space and two-byte UTF-8. The \r matters most: an
    // XML parser turns a bare carriage return into a line feed, so it reads back unchanged only if
    // it was written as a character reference.
    const std::string values[] = {"a<b&c\"d>e", "pw 'x' \t\n\r end", "\xc3\xa9t\xc3\xa9"};
    for (const std::string& v : values) {
        // The head leaves Envelope and Body open, so the written elements become children of Body
        // once the closing tags are added.
        std::string body = std::string(esx::kEnvelopeHead);
        ASSERT_EQ(esx::String_SerializeValue(&v, "password", body, true), 0);
        esx::Mor ref{"Virtual\"Machine", "vm<1>"};
        ASSERT_EQ(esx::ManagedObjectReference_Serialize(&ref, "_this", body, true), 0);
        body += "</soapenv:Body></soapenv:Envelope>";
        xmlDocPtr d = xmlReadMemory(body.data(), static_cast<int>(body.size()), nullptr, nullptr,
                                    XML_PARSE_NONET);
        ASSERT_NE(d, nullptr) << body;
        // Root, then Body, then the first written element. This relies on there being no white
        // space between the tags, since a text node would take the place of an element; e->next is
        // the reference for the same reason.
        xmlNodePtr e = xmlDocGetRootElement(d)->children->children;
        xmlChar* text = xmlNodeGetContent(e);
        EXPECT_EQ(reinterpret_cast<const char*>(text), v);
        xmlFree(text);
        // Takes the attribute without a namespace, so an xsi:type on the same element cannot be
        // returned in its place.
        xmlChar* type = xmlGetNoNsProp(e->next, BAD_CAST "type");
        EXPECT_STREQ(reinterpret_cast<const char*>(type), "Virtual\"Machine");
        xmlFree(type);
        xmlFreeDoc(d);
    }
    std::string out;
    // The literal is split before b because \x01b would be read as one longer hex escape. In the
    // second string 0xC3 opens a two-byte sequence and the parenthesis cannot continue it.
    const std::string control = std::string("a\x01") + "b", broken = "\xc3(";
    EXPECT_EQ(esx::String_SerializeValue(&control, "name", out, true), -1);
    EXPECT_EQ(esx::String_SerializeValue(&broken, "name", out, true), -1);
    // Fixes the length of the head, on which the substr below depends. A change to the head has to
    // change both numbers.
    EXPECT_EQ(std::string(esx::kEnvelopeHead).size(), 286u);
    EXPECT_EQ(esx::request_head("Login").substr(286), "<Login xmlns=\"urn:vim25\">");
}

TEST_F(Codec, ReplyStatusAndFault) {
    const std::string env =
        "<?xml version=\"1.0\"?><soapenv:Envelope "
        "xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\"><soapenv:Body>";
    const std::string fault = env +
                              "<soapenv:Fault><faultcode>ServerFaultCode</faultcode><faultstring>"
                              "Cannot complete login</faultstring><detail><x/></detail>"
                              "</soapenv:Fault></soapenv:Body></soapenv:Envelope>";
    esx::ResponsePtr r;
    EXPECT_EQ(esx::esx_Response_Read(500, fault, nullptr, r), -1);
    EXPECT_TRUE(traced("response 500. fault: ServerFaultCode - Cannot complete login"));
    // With a body that is no XML, the parse failure is what gets traced, even under status 500.
    EXPECT_EQ(esx::esx_Response_Read(500, "<html>oops", nullptr, r), -1);
    EXPECT_TRUE(traced("failed to parse XML response."));
    EXPECT_EQ(esx::esx_Response_Read(401, "", nullptr, r), -1);
    EXPECT_TRUE(traced("response 401"));
    // None of the three failed reads may leave a response behind.
    EXPECT_FALSE(r);

    // A reply without any returnval, which is a valid answer to a query that matched nothing.
    const std::string empty =
        env + "<RetrievePropertiesResponse xmlns=\"urn:vim25\"/></soapenv:Body></soapenv:Envelope>";
    const char* path =
        "/soapenv:Envelope/soapenv:Body/vim:RetrievePropertiesResponse/vim:returnval";
    ASSERT_EQ(esx::esx_Response_Read(200, empty, path, r), 0);
    std::vector<esx::ObjectContent> list;
    // The list reader takes zero nodes as an empty list, and the reference reader below as no
    // reference. deserialize_one insists on one node, so it fails on the same reply.
    EXPECT_EQ(esx::deserialize_list(*r,
                                    [&](xmlNodePtr first) {
                                        return esx::ObjectContent_DeserializeList(r->document,
                                                                                  first, list);
                                    }),
              0);
    EXPECT_TRUE(list.empty());
    std::optional<esx::Mor> ref;
    EXPECT_EQ(esx::deserialize_mor(*r, ref, "Task"), 0);
    EXPECT_FALSE(ref);
    EXPECT_EQ(esx::deserialize_one(*r, [](xmlNodePtr) { return 0; }), -1);
    EXPECT_TRUE(traced("XML node is '0'"));
}

TEST_F(Codec, VirtualMachineIdsAndUuidTexts) {
    struct Id {
        const char* text;
        int id;  // 0: refused
    };
    // An id of 0 in the table stands for refusal, which works because only positive ids are valid.
    // vm-0 therefore fails like abc, although it holds a number.
    for (const Id& c : {Id{"vm-42", 42}, Id{"42", 42}, Id{"vm-0", 0}, Id{"abc", 0}}) {
        SCOPED_TRACE(c.text);
        g_traces.clear();
        int id = 0;
        EXPECT_EQ(esx::esx_ParseVirtualMachineIDString(c.text, &id), c.id ? 0 : -1);
        if (c.id) {
            EXPECT_EQ(id, c.id);
            continue;
        }
        EXPECT_TRUE(traced(std::string("Could not parse positive integer from '") + c.text + "'."));
    }
    esx::Uuid u{};
    // Spaces and hyphens may stand between the digits. The groups hold 2, 2, 4, 8 and 16 digits,
    // together 32, after which the rest of the text is ignored. Formatting gives lower case
    // whatever the input used.
    ASSERT_EQ(esx::esx_UUIDParse("42 1a-2B3c 4d5e6f70-8192a3b4c5d6e7f8 trailing", u), 0);
    EXPECT_EQ(esx::esx_UUIDFormat(u), "421a2b3c-4d5e-6f70-8192-a3b4c5d6e7f8");
    EXPECT_EQ(esx::esx_UUIDParse("421a2b3c4d5e6f708192a3b4c5d6e7f", u), -1);  // 31 digits
    // 31 valid digits and then a g, so the count of characters is right but the last one is no hex
    // digit.
    EXPECT_EQ(esx::esx_UUIDParse("421a2b3c4d5e6f708192a3b4c5d6e7fg", u), -1);
}

TEST_F(Codec, HashTableGrowsPastEightChainedEntries) {
    esx::HashTable t(1);  // every name in the one bucket
    // The table is handed the addresses of these strings, so all names are pushed before the first
    // add. A later push_back could move them and break the lookups.
    std::vector<std::string> names;
    for (int i = 0; i < 11; ++i) names.push_back("vm" + std::to_string(i));
    for (int i = 0; i < 10; ++i) ASSERT_EQ(t.add(names[i].c_str(), &names[i]), 0);
    EXPECT_EQ(t.size(), 1);  // the tenth add passed 8 entries, not more
    ASSERT_EQ(t.add(names[10].c_str(), &names[10]), 0);
    // size() counts buckets and count() entries. The growth from 1 to 8 buckets happens inside
    // add, without a call from the user of the table.
    EXPECT_EQ(t.size(), 8);
    EXPECT_EQ(t.count(), 11);
    // Checks that growing has kept each entry reachable, with the very pointer that was added.
    for (std::string& n : names) EXPECT_EQ(t.lookup(n.c_str()), &n);
    // The name is still in the table, so a second add is refused and the lookup above stays valid
    // until remove.
    EXPECT_EQ(t.add("vm3", nullptr), -1);
    EXPECT_EQ(t.remove("vm3"), 0);
    EXPECT_EQ(t.lookup("vm3"), nullptr);
    EXPECT_EQ(t.grow(7), -1);
    EXPECT_EQ(t.grow(16385), -1);
    // The bucket function itself: 30 x first character, then v ^= (v<<5)+(v>>3)+c.
    uint32_t v = 30u * 'a';
    // For ab: v starts at 30 x 97 = 2910. After a it is 2910 ^ (93120 + 363 + 97) = 91858, and
    // after b 91858 ^ (2939456 + 11482 + 98) = 2908590. Modulo 20 that is bucket 10.
    for (char c : std::string("ab")) v ^= (v << 5) + (v >> 3) + static_cast<uint32_t>(c);
    EXPECT_EQ(esx::HashTable::compute_key("ab", 20), v % 20);
}

TEST_F(Codec, OneHandlePerVmNameEachCountedOnTheConnection) {
    esx::Connection* conn = esx::esx_getConnect();
    ASSERT_NE(conn, nullptr);
    const esx::Uuid u{};
    // Asking twice for the same name gives the same handle with its count at 2. The connection is
    // counted once per handle and not once per request, so it stays at 2.
    esx::Domain* a = esx::esx_GetDomain(conn, "vm1", u);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(esx::esx_GetDomain(conn, "vm1", u), a);
    EXPECT_EQ(a->refs, 2);
    EXPECT_EQ(a->id, -1);
    EXPECT_EQ(conn->refs, 2);  // the creator's and the one handle's
    // Returns the count that is left, so 1 means the handle is still alive and may be used below.
    EXPECT_EQ(esx::esx_virUnrefDomain(a), 1);
    esx::Domain* b = esx::esx_GetDomain(conn, "vm2", u);
    ASSERT_NE(b, a);
    EXPECT_EQ(conn->refs, 3);
    EXPECT_EQ(esx::esx_virReleaseDomain(b), 0);  // gone, whatever its count
    EXPECT_EQ(conn->refs, 2);
    // The last reference ends the handle, which gives back its count on the connection; only the
    // creator's remains.
    EXPECT_EQ(esx::esx_virUnrefDomain(a), 0);
    EXPECT_EQ(conn->refs, 1);
    // Gives back the creator's reference, the last one on the connection.
    esx::esx_virReleaseConnect(conn);
}

TEST_F(Codec, HostAddressesAreIpv4Only) {
    std::string address;
    EXPECT_EQ(esx::esx_ResolveHostname("::1", address), -1);
    EXPECT_TRUE(address.empty());
    ASSERT_EQ(g_traces.size(), 1u);
    // Whether the resolver reports an error or just finds no IPv4 address depends on the system,
    // so either text is accepted. The rest of the line varies and is not compared.
    EXPECT_TRUE(g_traces[0].rfind("IP address lookup for host '::1' failed: ", 0) == 0 ||
                g_traces[0].rfind("No IP address for host '::1' found: ", 0) == 0)
        << g_traces[0];
}

}  // namespace
