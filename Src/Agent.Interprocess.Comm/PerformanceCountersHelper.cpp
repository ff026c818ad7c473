#include "Agent.Interprocess.Comm/PerformanceCountersHelper.h"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <iostream>

#include "Agent.Interprocess.Comm/IpcNames.h"
#include "Agent.Interprocess.Comm/IpcSharedMemoryCounter.h"
#include "Agent.Interprocess.Comm/PerformanceCounters.h"
#include "core/errors/ExceptionGuard.h"
#include "core/logging/logsite.h"

namespace zvIPC {
namespace PerformanceCountersHelper {

namespace {

const char kCategoryPrefix[] = "Zorvik:";
const char kRoot[] = "Zorvik_Agent_Performance_Counters";

const std::vector<std::string>& KnownCategories() {
    static const std::vector<std::string> categories = {
        "Zorvik: Agent Message Counters",
        "Zorvik: Plugin Message Counters (Test)",
        "Zorvik: Plugin Message Counters (Discovery)",
        "Zorvik: Plugin Message Counters (JobEngine)",
        "Zorvik: Job Scheduler",
        "Zorvik: Scheduled Jobs",
        "Zorvik: Job Results",
    };
    return categories;
}

}  // namespace

std::vector<std::string> AllCategories() {
    return KnownCategories();
}

bool IsKnownCategory(const std::string& category) {
    if (category.empty()) return false;
    for (const auto& known : KnownCategories()) {
        if (known == category) return true;
    }
    return category.compare(0, sizeof(kCategoryPrefix) - 1, kCategoryPrefix) == 0;
}

void PrintCounters(std::ostream& out, const std::string& category) {
    YW_LOG_INFO << "called with category [" << category << "]";
    PerformanceCounters counters;
    const auto names = counters.GetCounters(category);
    if (names.empty()) {
        YW_LOG_WARN << "category [" << category << "] does not exist or empty";
        return;
    }
    YW_LOG_INFO << "category [" << category << "] has [" << names.size() << "] counters";
    out << "Category: " << category << std::endl;
    for (const auto& name : names) {
        const unsigned long value = counters.GetValue(category, name);
        YW_LOG_INFO << "counter [" << name << "], value [" << value << "]";
        out << '\t' << name << '\t' << value << std::endl;
    }
}

void PrintCountersToConsole(const std::vector<std::string>& categories) {
    se_exception_initializer guard;
    try {
        for (const auto& category : categories) {
            if (IsKnownCategory(category)) {
                PrintCounters(std::cout, category);
                continue;
            }
            const std::string line =
                "Performance counter category [" + category + "] does not exist.";
            YW_LOG_INFO << line;
            std::cout << line << std::endl;
        }
    }
    YW_GUARD_CATCH(guard)
}

void ExportCountersToXml(const std::vector<std::string>& categories, const std::string& fileName) {
    namespace ptree = boost::property_tree;
    YW_LOG_INFO << "categories number [" << categories.size() << "], filename [" << fileName << "]";
    se_exception_initializer guard;
    try {
        ptree::ptree root;
        root.put(std::string(kRoot) + ".Version", "1.0");
        for (const auto& category : categories) {
            if (!IsKnownCategory(category)) continue;
            ptree::ptree categoryTree;
            categoryTree.put("<xmlattr>.Name", category);
            PerformanceCounters counters;
            for (const auto& name : counters.GetCounters(category)) {
                ptree::ptree counterTree;
                counterTree.put("<xmlattr>.Name", name);
                counterTree.put("<xmlattr>.Value",
                                std::to_string(counters.GetValue(category, name)));
                categoryTree.add_child("Counter", counterTree);
            }
            root.add_child(std::string(kRoot) + ".Category", categoryTree);
        }
        ptree::write_xml(fileName, root, std::locale(),
                         ptree::xml_writer_make_settings<std::string>(' ', 1, "utf-8"));
    }
    YW_GUARD_CATCH(guard)
    if (guard.size() != 0) {
        YW_LOG_ERROR << "exception [ " << guard.GetErrorText() << "]";
        guard.Rethrow();
    }
}

void DeleteCounters() {
    IpcSharedMemoryDeleter::Delete(PerfMonCatalogMutexName());
    for (const auto& category : KnownCategories()) {
        IpcSharedMemoryDeleter::Delete(PerfMonName() + "." + category);
    }
}

void ResetCounters() {
    se_exception_initializer guard;
    try {
        // Opened without creating: a category that does not exist is skipped
        // with the opening's error lines.
        PerformanceCounters counters;
        for (const auto& category : KnownCategories()) counters.Reset(category);
    }
    YW_GUARD_CATCH(guard)
}

}  // namespace PerformanceCountersHelper
}  // namespace zvIPC
