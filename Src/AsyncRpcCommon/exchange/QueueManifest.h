#pragma once
// The manifest of one exchange: which session a chunk belongs to, where it
// lies, what kind of data object it comes from (the "i_" entries), and which
// position of which session this side has received so far (the "o_"
// entries), written as a small XML document.
#include <utility>

#include "AsyncRpcCommon/message/PropertyMap.h"
#include "core/base/types.h"

namespace ywAsyncRpcCommon {

namespace manifest {

// Element names.
constexpr const utf_char* kRoot = "rpc";
constexpr const utf_char* kVer = "ver";
constexpr const utf_char* kSession = "session";
constexpr const utf_char* kData = "data";

// The version every manifest of this system carries.
constexpr const utf_char* kVersion = "1.0";

// Entries of the "session" section.
constexpr const utf_char* kOutSession = "o_session";
constexpr const utf_char* kOutErrorCode = "o_errcode";
constexpr const utf_char* kOutErrorMessage = "o_errmsg";
constexpr const utf_char* kOutPosition = "o_pos";
constexpr const utf_char* kInSession = "i_session";
constexpr const utf_char* kInMemory = "i_mem";
constexpr const utf_char* kInFileName = "i_fname";
constexpr const utf_char* kInPosition = "i_pos";
constexpr const utf_char* kInEnd = "i_end";
constexpr const utf_char* kInErrorCode = "i_errcode";
constexpr const utf_char* kInErrorMessage = "i_errmsg";

}  // namespace manifest

struct QueueManifest_t {
    utf_string ver;
    // Transfer ("i_") and confirmation ("o_") entries.
    param_map_t session;
    // The properties of the data object, with the chunk that starts it.
    param_map_t data;

    // The declaration, then "rpc" holding "ver", "session" and "data", one
    // tab of indentation per level, every line ending in a line feed.
    utf_string ToXml() const;
    // Adds the entries of the text's "session" and "data" sections (root
    // "rpc" in any letter case) to the maps; texts stay as they are, white
    // space included. Returns whether each section held an entry; text that
    // is not XML (logged) or has another root gives (false, false).
    std::pair<bool, bool> FromXml(const utf_string& text);
};

}  // namespace ywAsyncRpcCommon
