#pragma once
// Stand-in, replaced when pending CA certificate updates are built (agent
// program III): the store knows its root and loads no update.
#include <cstddef>
#include <memory>

#include "core/base/types.h"

class PendingCAUpdate {
public:
    explicit PendingCAUpdate(utf_string root) : m_root(std::move(root)) {}
    // The number of updates loaded from under the root: none here.
    std::size_t Load();
    const utf_string& GetUpdateRoot() const { return m_root; }

private:
    const utf_string m_root;
};
using PendingCAUpdate_ptr_t = std::shared_ptr<PendingCAUpdate>;
