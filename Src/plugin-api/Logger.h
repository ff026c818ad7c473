#pragma once
// The plug-in API's log facade with numeric levels: 50 error, 100 warning,
// 150 information, 175 debug, 200 verbose; below 50 nothing is written.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace zv {
namespace agent {

class Logger {
public:
    using LevelCallback = std::function<void(int)>;

    // Registers for the process logger's enabled and level changes.
    Logger();
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    void Flush();
    // 0 when logging is off, else the most verbose level of the mask.
    int GetLevel() const;
    bool IsLevelEnabled(int level) const;
    bool IsEnabled(int level) const { return IsLevelEnabled(level); }
    void Log(int level, const std::string& text);
    // Called with GetLevel whenever the process logger changes.
    int AddLevelCallback(LevelCallback callback);

private:
    // Shared with the process logger's registration: a level change that
    // took its list of listeners before this facade went still finds the
    // callbacks here (emptied by then), never the destroyed facade.
    struct Callbacks {
        std::mutex lock;
        std::map<int, LevelCallback> map;
    };
    std::shared_ptr<Callbacks> m_callbacks = std::make_shared<Callbacks>();
    int m_nextId = 0;
    int m_registration = -1;
};

}  // namespace agent
}  // namespace zv
