// What the power-state command's copy of the client does differently: its shorter
// traversal, stricter reply decoders and own trace texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "esx_client.h"

namespace {

// Collects the texts the client traces while capture is hooked. The test never clears it, so a
// later traced() also sees the lines of earlier steps.
std::vector<std::string> g_traces;

void capture(int, const char*, int, const char*, const char* text) {
    g_traces.emplace_back(text);
}

// Compares whole texts, so a change in wording, quotes or punctuation makes it false.
bool traced(const std::string& text) {
    for (const std::string& t : g_traces)
        if (t == text) return true;
    return false;
}

const std::string kEnv =
    "<?xml version=\"1.0\"?><soapenv:Envelope "
    "xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\"><soapenv:Body>";
const std::string kEnd = "</soapenv:Body></soapenv:Envelope>";

TEST(CommandCopy, ShortTraversalStrictDecodersOwnTexts) {
    esx::set_trace(capture);
    // Stops the test at once in a build without the command's copy, for which the counts and texts
    // below would not hold.
    ASSERT_TRUE(esx::command_variant());
    esx::SelectionSpecList traversal;
    ASSERT_EQ(esx::esx_BuildFullTraversalSpecList(traversal), 0);
    ASSERT_EQ(traversal.size(), 8u);
    // rfind with position 0 looks only at the start of the name, so npos means no step's name
    // begins with this prefix.
    for (const auto& t : traversal)
        EXPECT_EQ(t->name->rfind("Clustercompute", 0), std::string::npos);

    const char* path = "/soapenv:Envelope/soapenv:Body/vim:FindByIpResponse/vim:returnval";
    esx::ResponsePtr r;
    // The response element is there but holds no returnval. Reading succeeds with zero matching
    // nodes, and the refusal is left to the decoders.
    ASSERT_EQ(esx::esx_Response_Read(200, kEnv + "<FindByIpResponse xmlns=\"urn:vim25\"/>" + kEnd,
                                     path, r),
              0);
    std::optional<esx::Mor> ref;
    EXPECT_EQ(esx::deserialize_mor(*r, ref, "HostSystem"), -1);  // the agent's copy: none, 0
    EXPECT_EQ(esx::deserialize_one(*r, [](xmlNodePtr) { return 0; }), -1);
    EXPECT_TRUE(traced("Expecting 1 XML node but found '0'"));

    r.reset();
    ASSERT_EQ(esx::esx_Response_Read(200,
                                     kEnv +
                                         "<FindByIpResponse xmlns=\"urn:vim25\"><returnval "
                                         "type=\"VirtualMachine\">vm-1</returnval>"
                                         "</FindByIpResponse>" +
                                         kEnd,
                                     path, r),
              0);
    // One node is found this time, so the reference's type attribute is what fails.
    EXPECT_EQ(esx::deserialize_mor(*r, ref, "HostSystem"), -1);
    EXPECT_TRUE(traced("Expected type 'HostSystem' but found 'VirtualMachine'."));

    r.reset();
    // Without a path, only status and body matter here.
    EXPECT_EQ(esx::esx_Response_Read(500, "not xml", nullptr, r), -1);
    EXPECT_TRUE(traced("Could not parse XML response."));
    EXPECT_EQ(esx::esx_Response_Read(
                  500,
                  kEnv +
                      "<soapenv:Fault><faultcode>c</faultcode><faultstring>s</faultstring>"
                      "</soapenv:Fault>" +
                      kEnd,
                  nullptr, r),
              -1);
    EXPECT_TRUE(traced("HTTP response code 500. VI Fault: c - s"));
    // With an empty body, the status code alone makes up the text.
    EXPECT_EQ(esx::esx_Response_Read(401, "", nullptr, r), -1);
    EXPECT_TRUE(traced("HTTP response code 401"));
    esx::set_trace(nullptr);
}

}  // namespace
