// The connection handlers' reading of their requests (descriptions, lists
// and member types, one table for all three) and the target lists they
// compute from the controller's current targets: what "SetNewServerConnection"
// keeps, replaces and restarts, and how "SetServerConnectionPool" merges.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Agent.Service.Lib/connections/ConnectionController.h"
#include "Agent.Service.Lib/handlers/ConnectionInfoJson.h"
#include "Agent.Service.Lib/handlers/SetNewServerConnection.h"
#include "Agent.Service.Lib/handlers/SetServerConnectionPool.h"
#include "Agent.Service.Lib/handlers/TestServerConnection.h"
#include "Agent.Service.Lib/state/TaskExecuter.h"
#include "core/errors/BasicException.h"
#include "core/text/rjson.h"

namespace {

using ProvisionClientLib::ConnectionInfo_t;
using ProvisionClientLib::ConnectionsList_t;
using ywAsyncRpcCommon::AgentMessage_t;

// "host|ip|port|protocol|priority|status|id|serverID"
std::string Fields(const ConnectionInfo_t& i) {
    return i.host + "|" + i.IPAddress + "|" + i.port + "|" + i.protocol + "|" + i.priority + "|" +
           i.status + "|" + i.deviceID + "|" + i.ServerID;
}

std::string Fields(const ConnectionsList_t& list) {
    std::string text;
    for (const auto& info : list) text += (text.empty() ? "" : " ; ") + Fields(info);
    return text;
}

enum class ConnectionHandler { Test, NewConnection, Pool };

// What the handler's parser makes of the data: its result as text, or the
// kind and text of its exception.
std::string Parse(ConnectionHandler handler, const std::string& data) {
    AgentMessage_t request;
    request.SetMessageData(data);
    try {
        switch (handler) {
            case ConnectionHandler::Test:
                return Fields(TestServerConnection::ParseMessage(request));
            case ConnectionHandler::Pool:
                return Fields(SetServerConnectionPool::ParseMessage(request));
            case ConnectionHandler::NewConnection: {
                const auto parsed = SetNewServerConnection::ParseMessage(request);
                std::string text = "disconnect [";
                for (const auto& id : parsed.disconnect) text += id + ",";
                return text + "] connect [" + Fields(parsed.connect) + "]";
            }
        }
    } catch (const std::invalid_argument& e) {
        return std::string("invalid_argument: ") + e.what();
    } catch (const zv::basic_exception<std::string>& e) {
        return std::string("basic_exception: ") + e.what();
    }
    return "";
}

const std::string kNotString =
    "invalid_argument: JSON value is not a string.  Cannot convert it to a string.";
const std::string kNotArray = "invalid_argument: JSON value is not an array.";
const std::string kKeyNotFound = "basic_exception: Key not found";
const std::string kNotObject = "basic_exception: Not an object";

TEST(ConnectionRequests, DescriptionsListsAndMemberTypesAreReadAlike) {
    const std::string d = R"({"id":"D","hostname":"h","ip":"1.2.3.4","port":"443"})";
    const struct {
        ConnectionHandler handler;
        std::string data;
        std::string expected;
    } cases[] = {
        // One description: trimmed, optional members defaulted, unknown
        // members ignored.
        {ConnectionHandler::Test,
         R"({"id":" D ","hostname":" h ","ip":"1.2.3.4","port":"443","extra":5})",
         "h|1.2.3.4|443|https|0|2|D|"},
        {ConnectionHandler::Test,
         R"({"id":"D","hostname":"h","ip":"i","port":"1","protocol":"wss","priority":"7","status":"1","serverID":"S"})",
         "h|i|1|wss|7|1|D|S"},
        {ConnectionHandler::Test,
         R"({"id":"D","hostname":null,"ip":"i","port":"1","status":null,"priority":null})",
         "|i|1|https|0|2|D|"},
        {ConnectionHandler::Test, R"({"id":"D","hostname":"h","ip":"i","port":443})", kNotString},
        {ConnectionHandler::Test,
         R"({"id":"D","hostname":"h","ip":"i","port":"1","protocol":true})", kNotString},
        {ConnectionHandler::Test, R"({"id":"D","hostname":"h","ip":"i"})", kKeyNotFound},
        // The first failing member ends the reading: "id" before "port".
        {ConnectionHandler::Test, R"({"hostname":"h","ip":"i","port":1})", kKeyNotFound},
        {ConnectionHandler::Test, "[" + d + "]", kNotObject},
        {ConnectionHandler::Test, "", "basic_exception: The document is empty."},
        {ConnectionHandler::Test, "  ", "basic_exception: The document is empty."},
        {ConnectionHandler::Test, d + " {}",
         "basic_exception: The document root must not be followed by other values."},
        // A single description is the only connect entry, whatever the
        // types of its four members; then their reading decides.
        {ConnectionHandler::NewConnection, d, "disconnect [] connect [h|1.2.3.4|443|https|0|2|D|]"},
        {ConnectionHandler::NewConnection, R"({"id":1,"hostname":"h","ip":"i","port":"1"})",
         kNotString},
        {ConnectionHandler::NewConnection, "{}", "disconnect [] connect []"},
        {ConnectionHandler::NewConnection, R"({"disconnect":null,"connect":null})",
         "disconnect [] connect []"},
        {ConnectionHandler::NewConnection, R"({"disconnect":["x",null]})",
         "disconnect [x,,] connect []"},
        {ConnectionHandler::NewConnection, R"({"disconnect":[1]})", kNotString},
        {ConnectionHandler::NewConnection, R"({"disconnect":"x"})", kNotArray},
        {ConnectionHandler::NewConnection, R"({"connect":{}})", kNotArray},
        {ConnectionHandler::NewConnection, R"({"connect":[{"id":"D","hostname":"h","ip":"i"}]})",
         kKeyNotFound},
        {ConnectionHandler::NewConnection, R"({"connect":["x"]})", kNotObject},
        {ConnectionHandler::NewConnection, "[]", kNotObject},
        // Sorted by priority, the higher first; of duplicates the first stays.
        {ConnectionHandler::NewConnection,
         R"({"connect":[{"id":"A","hostname":"a","ip":"","port":"1","priority":"1"},)"
         R"({"id":"B","hostname":"b","ip":"","port":"1","priority":"9"},)"
         R"({"id":"A","hostname":"a","ip":"","port":"1","priority":"1"}]})",
         "disconnect [] connect [b||1|https|9|2|B| ; a||1|https|1|2|A|]"},
        {ConnectionHandler::Pool,
         R"({"configTargets":[{"id":"A","hostname":"a","ip":"","port":"1","priority":"1"},)"
         R"({"id":"B","hostname":"b","ip":"","port":"1","priority":"9"}]})",
         "b||1|https|9|2|B| ; a||1|https|1|2|A|"},
        {ConnectionHandler::Pool, "{}", ""},
        {ConnectionHandler::Pool, R"({"configTargets":null})", ""},
        {ConnectionHandler::Pool, R"({"configTargets":{}})", kNotArray},
        {ConnectionHandler::Pool,
         R"({"configTargets":[{"id":"A","hostname":"a","ip":"","port":2}]})", kNotString},
        {ConnectionHandler::Pool, R"({"configTargets":[[]]})", kNotObject},
        {ConnectionHandler::Pool, "[]", kNotObject},
        {ConnectionHandler::Pool, "{", "basic_exception: Missing a name for object member."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data);
        EXPECT_EQ(c.expected, Parse(c.handler, c.data));
    }
}

TEST(ConnectionRequests, ADescriptionHasTheFourRequiredMembersWhateverTheirTypes) {
    const struct {
        const char* json;
        bool description;
    } cases[] = {
        {R"({"id":1,"hostname":null,"ip":[],"port":{}})", true},
        {R"({"id":"D","hostname":"h","ip":"i"})", false},
        {R"([{"id":"D","hostname":"h","ip":"i","port":"1"}])", false},
        {R"("id")", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.description, IsConnectionInfoJson(zv::rjson::parse(c.json))) << c.json;
    }
}

ConnectionInfo_t Target(const char* id, const char* priority, const char* status = "1") {
    return ConnectionInfo_t(std::string(id) + ".example", "", "443", "https", priority, id, status,
                            "");
}

std::vector<std::string> Ids(const ConnectionsList_t& list) {
    std::vector<std::string> ids;
    for (const auto& info : list) {
        ids.push_back(info.deviceID + "/" + info.priority + "/" + info.status);
    }
    return ids;
}

// The connection controller on its own, holding the current targets.
class CurrentTargets : public ::testing::Test {
protected:
    ConnectionController_t controller{[](const ywAsyncRpcCommon::IAsyncExchangeClient_ptr_t&) {}};
};

TEST_F(CurrentTargets, NewConnectionKeepsOnlyWhatTheDisconnectListLeaves) {
    controller.SetConnectionTargets(
        ConnectionsList_t({Target("x", "5"), Target("abc", "3"), Target("y", "9")}));
    const struct {
        const char* name;
        std::string data;
        std::vector<std::string> targets;
    } cases[] = {
        {"connect only replaces all",
         R"({"connect":[{"id":"n","hostname":"n","ip":"","port":"1","priority":"4"}]})",
         {"n/4/2"}},
        {"one disconnect keeps the rest, sorted",
         R"({"disconnect":["X"],"connect":[]})",
         {"y/9/1", "abc/3/1"}},
        {"out in lower case, in in upper case: replaced",
         R"({"disconnect":["abc"],"connect":[{"id":"ABC","hostname":"z","ip":"","port":"1","priority":"6"}]})",
         {"y/9/1", "ABC/6/2", "x/5/1"}},
        {"nothing at all", "{}", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AgentMessage_t request;
        request.SetMessageData(c.data);
        const auto parsed = SetNewServerConnection::ParseMessage(request);
        const auto affected = SetNewServerConnection::AffectedIds(parsed);
        EXPECT_EQ(c.targets, Ids(SetNewServerConnection::NewTargets(parsed, affected, controller)));
    }
}

TEST(NewConnection, AnEmptyListWritesNoTargetSectionAndRestartsEveryServerSession) {
    const auto document = SetServerConnectionPool::TargetsTemplate(ConnectionsList_t());
    ASSERT_NE(nullptr, document.FindChild("configuration"));
    EXPECT_EQ(nullptr, document.FindChild("configuration.target"));

    const auto isServer = [](const utf_string& id) {
        return TaskExecuter::instance()->IsAmsSuffixDeviceId(id);
    };
    const struct {
        SetNewServerConnection::AffectedIds_t affected;
        const char* session;
        bool cancelled;
    } cases[] = {
        {{}, "a.ZUR", true},
        {{}, "b.AMSF", true},
        {{}, "agent.YWWP", false},
        {{}, "a", false},
        {{"ABC"}, "abc.ZUR", true},
        {{"abc"}, "other.ZUR", false},
        // The server's ID without its suffix is no server session.
        {{"abc"}, "abc", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.cancelled,
                  SetNewServerConnection::SessionFilter(c.affected, isServer)(c.session))
            << c.session;
    }
}

TEST_F(CurrentTargets, PoolKeepsTheActiveCurrentEntries) {
    const auto pool = [](std::vector<ConnectionInfo_t> infos) { return ConnectionsList_t(infos); };
    const struct {
        const char* name;
        ConnectionsList_t current;
        ConnectionsList_t pool;
        std::vector<std::string> merged;
    } cases[] = {
        {"an active entry takes its pool entry's place",
         pool({Target("p1", "7", "1")}),
         pool({Target("p1", "2", "2"), Target("p2", "5", "2")}),
         {"p1/7/1", "p2/5/2"}},
        {"an active entry the pool lacks is added",
         pool({Target("c", "1", "1")}),
         pool({Target("p1", "2", "2")}),
         {"p1/2/2", "c/1/1"}},
        {"an inactive entry is dropped",
         pool({Target("c", "9", "2")}),
         pool({Target("p1", "2", "2")}),
         {"p1/2/2"}},
        {"unless the pool brings it again",
         pool({Target("c", "9", "2")}),
         pool({Target("c", "3", "2")}),
         {"c/3/2"}},
        {"nothing active, empty pool", pool({Target("c", "9", "2")}), pool({}), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        controller.SetConnectionTargets(c.current);
        const auto merged = SetServerConnectionPool::MergedTargets(c.pool, controller);
        EXPECT_EQ(c.merged, Ids(merged));
    }
}

}  // namespace
