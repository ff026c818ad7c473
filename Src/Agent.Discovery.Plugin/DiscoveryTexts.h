#pragma once
// Texts the discovery program's handlers share: reply keys and the message
// types of its own installation reports.
namespace zvDiscovery {

inline constexpr char kResultKey[] = "Result";
inline constexpr char kErrorContextKey[] = "ErrorContext";
inline constexpr char kTransactionIdKey[] = "transactionId";
inline constexpr char kPluginsInstallationFailed[] = "PluginsInstallationFailed";
inline constexpr char kPluginsInstallationComplete[] = "PluginsInstallationComplete";

}  // namespace zvDiscovery
