// The chunk transfer of a session queue: the four operations that carry data
// objects across in manifests and chunks.
#include <algorithm>
#include <boost/lexical_cast.hpp>
#include <string>
#include <string_view>

#include "AsyncRpcCommon/Limits.h"
#include "AsyncRpcCommon/queues/SessionQueue.h"
#include "core/base/ControlCharacters.h"
#include "core/errors/ExceptionGuard.h"
#include "core/logging/logsite.h"

namespace ywAsyncRpcCommon {

namespace {

namespace key = manifest;

constexpr std::int64_t kMalformed = ZV_EINVAL;
constexpr std::int64_t kTooLarge = kErrorTooLarge;

// The entry's text, or an empty text when the section has none: a view into
// the section, valid while the entry stays.
const utf_string& Value(const param_map_t& section, const utf_char* name) {
    static const utf_string kNone;
    const auto it = section.find(name);
    return it == section.end() ? kNone : it->second;
}

// Manifest numbers: decimal, an optional sign ("-" on a position wraps),
// nothing else; absent or empty reads as 0.
template <class Number>
bool ParseNumber(const utf_string& text, Number& value) {
    if (text.empty()) {
        value = 0;
        return true;
    }
    return boost::conversion::try_lexical_convert(text, value);
}

template <class Number>
Number ToNumber(const utf_string& text) {
    return text.empty() ? 0 : boost::lexical_cast<Number>(text);
}

bool ToBool(const utf_string& text) {
    // Compared in place: no text is made per word.
    for (const std::string_view word : {"true", "yes", "1"}) {
        if (text.size() != word.size()) continue;
        if (std::equal(text.begin(), text.end(), word.begin(), [](char a, char b) {
                return zv::string::AsciiLower(static_cast<unsigned char>(a)) ==
                       zv::string::AsciiLower(static_cast<unsigned char>(b));
            })) {
            return true;
        }
    }
    return false;
}

// An error text as it is kept and passed on: without the control characters
// XML cannot carry, which would make every later manifest of the session
// unreadable to a strict peer.
utf_string ErrorText(const utf_string& text) {
    return ywCore::ReplaceControlCharacters(text);
}

// A peer's error text, cut to its bound at the start of the UTF-8 character
// the bound falls into, never inside it.
utf_string CutPeerText(const utf_string& text) {
    if (text.size() <= kMaxPeerErrorTextBytes) return ErrorText(text);
    std::size_t cut = kMaxPeerErrorTextBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return ErrorText(text.substr(0, cut));
}

utf_string LastPathComponent(const utf_string& name) {
    const auto slash = name.find_last_of('/');
    return slash == utf_string::npos ? name : name.substr(slash + 1);
}

}  // namespace

bool SessionQueue_t::SetConfirmation(const param_map_t& section) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (section.empty()) {
        m_received.clear();
        return false;
    }
    // The entries of the last confirmation are written over in place: a
    // confirmation per exchange reuses their nodes and texts.
    for (const utf_char* name :
         {key::kOutSession, key::kOutPosition, key::kOutErrorCode, key::kOutErrorMessage}) {
        const utf_string& value = Value(section, name);
        const auto it = m_received.find(name);
        if (value.empty()) {
            if (it != m_received.end()) m_received.erase(it);
            continue;
        }
        utf_string& stored = it != m_received.end() ? it->second : m_received[name];
        stored = name == key::kOutErrorMessage ? CutPeerText(value) : value;
    }
    return !m_received.empty();
}

bool SessionQueue_t::GetConfirmation(param_map_t& section) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    // Added in their order, each behind the last: no search per entry.
    section.insert(m_pending.begin(), m_pending.end());
    return !m_pending.empty();
}

bool SessionQueue_t::ProcessInput(QueueManifest_t& manifest, byte_vector_t& bytes,
                                  SessionResults_t& results) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_lastSent = ProcessTimeNow();

    // The peer's confirmation: end what it completes or fails. The id of the
    // session to send points at the text that holds it, the confirmation or,
    // once the next session is chosen, the order list: no copy per exchange.
    const utf_string* cur = &Value(m_received, key::kOutSession);
    IDataExchange::position_t pos = 0;
    const auto confirmed = m_sessions.find(*cur);
    if (confirmed != m_sessions.end()) {
        const SessionEntry_ptr_t entry = confirmed->second;
        const utf_string& codeText = Value(m_received, key::kOutErrorCode);
        const utf_string& posText = Value(m_received, key::kOutPosition);
        std::int64_t code = 0;
        bool valid = ParseNumber(codeText, code);
        if (valid && code == 0) valid = ParseNumber(posText, pos);
        if (!valid) {
            // A confirmation that is not made of numbers cannot be acted on;
            // dropping it keeps the queue moving instead of failing every
            // later exchange of the device.
            const utf_string text = ErrorText("invalid confirmation, o_errcode [" + codeText +
                                              "], o_pos [" + posText + "]");
            YW_LOG_WARN << text;
            RemoveSessionImpl(entry->GetSessionId(), results, kSessionError, kMalformed, text);
            m_received.clear();
            cur = &GetSessionImpl();
            pos = 0;
        } else if (code != 0) {
            const utf_string message = Value(m_received, key::kOutErrorMessage);
            YW_LOG_WARN << "received error for session [" << *cur << "], errcode [" << code
                        << "], message [" << message << "]";
            RemoveSessionImpl(entry->GetSessionId(), results, kSessionError, code, message);
            cur = &GetSessionImpl();
            pos = 0;
        } else if (pos >= entry->GetData()->Length()) {
            RemoveSessionImpl(entry->GetSessionId(), results, kSessionSent, 0, utf_string());
            cur = &GetSessionImpl();
            pos = 0;
        }
    } else {
        cur = &GetSessionImpl();
        pos = 0;
    }

    // The chunk at the confirmed position.
    bool result = false;
    const auto current = cur->empty() ? m_sessions.end() : m_sessions.find(*cur);
    if (current == m_sessions.end()) {
        YW_LOG_VERBOSE << "queue has no data to send";
    } else {
        const SessionEntry_ptr_t entry = current->second;
        IDataExchange::position_t end = pos;
        bool read = false;
        se_exception_initializer guard;
        try {
            const IDataExchange_ptr_t data = entry->GetData();
            // Sending the chunk at a newly confirmed position is progress;
            // sending the same chunk again is not.
            entry->NoteProgress(pos);
            manifest.session[key::kInSession] = *cur;
            if (pos == 0) {
                manifest.session[key::kInMemory] = data->IsInMemory() ? "1" : "0";
                manifest.session[key::kInFileName] = LastPathComponent(data->GetName());
                manifest.data = data->GetProperties().GetMap();
            }
            manifest.session[key::kInPosition] = std::to_string(pos);
            end = data->Read(pos, GetEffectiveReadSize(), bytes);
            read = true;
            if (end >= data->Length()) manifest.session[key::kInEnd] = "1";
        }
        YW_GUARD_CATCH(guard)
        if (guard.size() != 0) {
            const DWORD code = guard.GetErrorCode(0);
            const utf_string text = guard.GetErrorText();
            YW_LOG_ERROR << "read error, position [" << (read ? end : pos) << "], session [" << *cur
                         << "], error code [0x" << std::hex << code << std::dec
                         << "], message: " << text;
            // The session stays: it ends when the peer confirms the error.
            manifest.session[key::kInErrorCode] = std::to_string(static_cast<std::int64_t>(code));
            manifest.session[key::kInErrorMessage] = ErrorText(text);
        }
        result = true;
    }

    if (IsBandwidthLimited()) PerformThrottleWait(bytes.size() + manifest.ToXml().size());
    return result;
}

bool SessionQueue_t::ProcessOutput(const QueueManifest_t& manifest, const BYTE* data,
                                   std::size_t size, SessionResults_t& results, bool* dead) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (m_dead) {
        YW_LOG_VERBOSE << "queue was dropped, chunk of session ["
                       << Value(manifest.session, key::kInSession) << "] not stored.";
        if (dead != nullptr) *dead = true;
        return false;
    }

    // Kept whole: a repeated chunk of the last session is answered with it.
    param_map_t previous;
    previous.swap(m_pending);

    const param_map_t& in = manifest.session;
    const utf_string& sid = Value(in, key::kInSession);
    const utf_string& codeText = Value(in, key::kInErrorCode);

    bool result = false;
    std::int64_t code = 0;
    if (!ParseNumber(codeText, code)) {
        EndSessionWithError(sid, kMalformed, "invalid i_errcode [" + codeText + "]", results);
        result = true;
    } else if (code != 0) {
        const utf_string message = CutPeerText(Value(in, key::kInErrorMessage));
        YW_LOG_WARN << "received error for session [" << sid << "], errcode [" << code
                    << "], message [" << message << "]";
        EndSessionWithError(sid, code, message, results);
        result = true;
    } else {
        // A chunk refused before anything is made or written.
        bool refused = false;
        std::int64_t refusedCode = 0;
        utf_string refusedText;
        se_exception_initializer guard;
        try {
            auto it = m_sessions.find(sid);
            if (it == m_sessions.end() && sid.empty()) {
                // The peer had nothing to send.
            } else if (it == m_sessions.end() &&
                       detail::EqualsIgnoringCase(sid, Value(previous, key::kOutSession))) {
                // A repeated chunk of the session this queue has ended: the
                // confirmation did not reach the sender. Answer it again as
                // it was, an error included, or the sender would start the
                // session over from position 0 for ever.
                m_pending = previous;
                m_pending.emplace(key::kOutPosition, utf_string());
                YW_LOG_VERBOSE << "duplicate session [" << Value(previous, key::kOutSession)
                               << "] was detected, last position ["
                               << Value(previous, key::kOutPosition) << "], data position ["
                               << Value(in, key::kInPosition) << "], size [" << size << "]";
            } else {
                if (it == m_sessions.end()) {
                    const utf_string& name = Value(in, key::kInFileName);
                    const std::size_t most = GetQueueLimits().maxReceiveSessionsPerDevice;
                    if (ywCore::HasControlCharacter(name)) {
                        refused = true;
                        refusedCode = kMalformed;
                        refusedText = "invalid data name in i_fname";
                    } else if (m_sessions.size() >= most) {
                        refused = true;
                        refusedCode = kTooLarge;
                        refusedText = "receive sessions of the device exceed the limit of [" +
                                      std::to_string(most) + "]";
                    } else {
                        CPropertyMap properties;
                        for (const auto& entry : manifest.data) {
                            properties.Set(entry.first, entry.second);
                        }
                        const IDataExchange_ptr_t object =
                            m_creator->Create(ToBool(Value(in, key::kInMemory)), name, properties);
                        it = AddImpl(object, sid);
                    }
                }
                if (!refused) {
                    const SessionEntry_ptr_t entry = it->second;
                    const IDataExchange_ptr_t object = entry->GetData();
                    const auto pos =
                        ToNumber<IDataExchange::position_t>(Value(in, key::kInPosition));
                    const DataLimits_t limits = GetDataLimits();
                    const bool inMemory = object->IsInMemory();
                    const std::uint64_t limit =
                        inMemory ? limits.maxMemoryDataBytes : limits.maxFileDataBytes;
                    if (size != 0 && (size > limit || pos > limit - size)) {
                        refused = true;
                        refusedCode = kTooLarge;
                        refusedText = utf_string(inMemory ? "memory" : "file") + " data limit [" +
                                      std::to_string(limit) + "] exceeded, position [" +
                                      std::to_string(pos) + "], size [" + std::to_string(size) +
                                      "]";
                    } else {
                        const IDataExchange::position_t end =
                            size != 0 ? object->Write(pos, data, size) : object->GetPosition();
                        entry->NoteProgress(end);
                        // A session's file stays closed between its chunks,
                        // so that open sessions cost no descriptors.
                        object->ReleaseHandle();
                        m_pending[key::kOutSession] = sid;
                        m_pending[key::kOutPosition] = std::to_string(end);
                        if (ToBool(Value(in, key::kInEnd))) {
                            YW_LOG_VERBOSE << "received all data [" << object->GetName()
                                           << "], size [" << object->Length() << "], session ["
                                           << sid << "]";
                            RemoveSessionImpl(entry->GetSessionId(), results, kSessionReceived, 0,
                                              utf_string());
                        }
                        result = true;
                    }
                }
            }
        }
        YW_GUARD_CATCH(guard)
        if (guard.size() != 0) {
            const auto failure = static_cast<std::int64_t>(guard.GetErrorCode(0));
            const utf_string text = guard.GetErrorText();
            YW_LOG_ERROR << "error while processing session [" << sid << "], errcode [" << failure
                         << "], message [" << text << "]";
            EndSessionWithError(sid, failure, text, results);
            result = true;
        } else if (refused) {
            EndSessionWithError(sid, refusedCode, refusedText, results);
            result = true;
        }
    }

    if (IsBandwidthLimited()) PerformThrottleWait(size + manifest.ToXml().size());
    return result;
}

void SessionQueue_t::EndSessionWithError(const utf_string& sid, std::int64_t code,
                                         const utf_string& message, SessionResults_t& results) {
    const utf_string text = ErrorText(message);
    RemoveSessionImpl(sid, results, kSessionError, code, text);
    m_pending[key::kOutSession] = sid;
    m_pending[key::kOutErrorCode] = std::to_string(code);
    m_pending[key::kOutErrorMessage] = text;
    YW_LOG_WARN << "removed session [" << sid << "], errcode [" << code << "], message [" << text
                << "]";
}

}  // namespace ywAsyncRpcCommon
