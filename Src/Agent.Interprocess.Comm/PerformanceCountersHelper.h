#pragma once
// The agent's one-shot counter commands: print, export, reset and remove the
// counters of every program. They read through a default-constructed
// PerformanceCounters, so reporting never creates a category.
#include <ostream>
#include <string>
#include <vector>

namespace zvIPC {
namespace PerformanceCountersHelper {

// The seven known categories, in reporting order.
std::vector<std::string> AllCategories();
// A known category, or any name beginning with "Zorvik:".
bool IsKnownCategory(const std::string& category);
// "Category: " + name, then a tab-separated line per counter; nothing when
// the category has no counters.
void PrintCounters(std::ostream& out, const std::string& category);
void PrintCountersToConsole(const std::vector<std::string>& categories);
// Writes the whole file or throws.
void ExportCountersToXml(const std::vector<std::string>& categories, const std::string& fileName);
// Removes the catalog mutex and the segments of the known categories.
void DeleteCounters();
// Sets every counter of every known category that exists to 0; creates
// nothing.
void ResetCounters();

}  // namespace PerformanceCountersHelper
}  // namespace zvIPC
