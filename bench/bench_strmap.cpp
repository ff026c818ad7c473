// A message's property map through its str_map XML text and back, as every
// message to or from a plug-in travels, against the least any text form of
// a map has to do: the same entries written as "key=value" lines and split
// back into a map.
#include <benchmark/benchmark.h>

#include <map>
#include <string>

#include "AsyncRpcCommon/message/PropertyMap.h"
#include "AsyncRpcCommon/xml/XmlParameters.h"

namespace {

using namespace ywAsyncRpcCommon;

CPropertyMap Message() {
    CPropertyMap map;
    map.Set("MessageId", "0f8fad5b-d9cb-469f-a165-70867728950e");
    map.Set("SourceEndpointId", "AgentService");
    map.Set("SenderId", "Router");
    map.Set("TargetEndpointId", "Plugin.Inventory");
    map.Set("RecipientId", "Inventory");
    map.Set("MessageType", "GetInventory");
    map.Set("Timeout", "300");
    map.Set("CreationTime", "2026-12-17T12:00:00");
    map.Set("ResponseStatus", "ValidResponse");
    std::string data = "{\"items\":[";
    while (data.size() < 1024) data += "{\"name\":\"item\",\"value\":\"a < b & c\"},";
    data += "{}]}";
    map.Set("MessageData", data);
    return map;
}

void BM_StrMapRoundTrip(benchmark::State& state) {
    const CPropertyMap message = Message();
    for (auto _ : state) {
        const std::string text = CXmlParameters::MapToXml(message, "str_map");
        CPropertyMap back;
        if (!CXmlParameters::XmlToMap(text, back, "str_map")) state.SkipWithError("not read");
        benchmark::DoNotOptimize(back);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StrMapRoundTrip);

void BM_PlainKeyValueLines(benchmark::State& state) {
    const CPropertyMap message = Message();
    for (auto _ : state) {
        std::string text;
        for (const auto& entry : message) {
            text += entry.first;
            text += '=';
            text += entry.second;
            text += '\n';
        }
        std::map<std::string, std::string> back;
        std::size_t at = 0;
        while (at < text.size()) {
            const std::size_t equals = text.find('=', at);
            const std::size_t end = text.find('\n', equals);
            back.emplace(text.substr(at, equals - at), text.substr(equals + 1, end - equals - 1));
            at = end + 1;
        }
        benchmark::DoNotOptimize(back);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainKeyValueLines);

}  // namespace

BENCHMARK_MAIN();
