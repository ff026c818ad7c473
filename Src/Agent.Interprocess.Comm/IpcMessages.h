#pragma once
// The two requests of the local channel, their records and their byte
// layout. A request starts with its kind word; a reply carries none.
#include <cstdint>
#include <string>
#include <vector>

#include "Agent.Interprocess.Comm/IpcExchangeSerializer.h"

namespace zvIPC {

struct MqPing {
    static constexpr std::uint64_t kKind = 0;

    struct Input {};
    struct Results {
        std::string text;
    };

    static void WriteRequest(IpcExchangeSerializer& out, const Input& input);
    static void WriteReply(IpcExchangeSerializer& out, const Results& results);
    static Results ReadReply(IpcExchangeSerializer& in);
};

struct MqExchange {
    static constexpr std::uint64_t kKind = 1;

    struct Input {
        std::string clientId;
        std::string command;
        std::vector<std::uint8_t> data;
    };
    struct Results {
        std::string command;
        std::vector<std::uint8_t> data;
    };

    static void WriteRequest(IpcExchangeSerializer& out, const Input& input);
    // The fields after the kind word.
    static Input ReadRequest(IpcExchangeSerializer& in);
    static void WriteReply(IpcExchangeSerializer& out, const Results& results);
    static Results ReadReply(IpcExchangeSerializer& in);
};

}  // namespace zvIPC
