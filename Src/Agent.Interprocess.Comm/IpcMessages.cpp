#include "Agent.Interprocess.Comm/IpcMessages.h"

namespace zvIPC {

void MqPing::WriteRequest(IpcExchangeSerializer& out, const Input&) {
    out.AddSimple(kKind);
}

void MqPing::WriteReply(IpcExchangeSerializer& out, const Results& results) {
    out.AddString(results.text);
}

MqPing::Results MqPing::ReadReply(IpcExchangeSerializer& in) {
    Results results;
    in.GetString(results.text);
    return results;
}

void MqExchange::WriteRequest(IpcExchangeSerializer& out, const Input& input) {
    out.AddSimple(kKind);
    out.AddString(input.clientId);
    out.AddString(input.command);
    out.AddBytes(input.data);
}

MqExchange::Input MqExchange::ReadRequest(IpcExchangeSerializer& in) {
    Input input;
    in.GetString(input.clientId);
    in.GetString(input.command);
    in.GetBytes(input.data);
    return input;
}

void MqExchange::WriteReply(IpcExchangeSerializer& out, const Results& results) {
    out.AddString(results.command);
    out.AddBytes(results.data);
}

MqExchange::Results MqExchange::ReadReply(IpcExchangeSerializer& in) {
    Results results;
    in.GetString(results.command);
    in.GetBytes(results.data);
    return results;
}

}  // namespace zvIPC
