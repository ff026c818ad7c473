#pragma once
// The agent's message vocabulary: message types, property keys, response
// statuses, data keys and recipient names, one named text per entry. Every
// piece of the agent that builds or reads agent messages takes its texts
// from here. Message types and recipients compare without regard to case
// wherever they are matched.

namespace AgentMessageConstants {

// Plug-in data sections of the agent configuration.
inline constexpr char kPluginDataSec[] = "PluginDataSec";
inline constexpr char kPluginData[] = "PluginData";
// The job engine's database key among the "PluginDataSec" entries.
inline constexpr char kJobEngineKeyEntry[] = "EbtCoqxjr_8d1521g89k7m";

// Data-file description keys.
inline constexpr char kFileOriginalName[] = "originalfn";
inline constexpr char kFileName[] = "filename";
inline constexpr char kFileCompressed[] = "compressed";
inline constexpr char kFileFiles[] = "files";
inline constexpr char kFileSize[] = "size";

// Agent information keys.
inline constexpr char kInfoDeviceId[] = "deviceId";
inline constexpr char kInfoName[] = "name";
inline constexpr char kInfoMode[] = "mode";
inline constexpr char kInfoVersion[] = "version";
inline constexpr char kInfoJsonVer[] = "JsonVer";

// Members of the error object in a response's "MessageData".
inline constexpr char kErrorMessage[] = "errorMessage";
inline constexpr char kErrorCode[] = "errorCode";

// Response statuses.
inline constexpr char kStatusErrorProcessingRequest[] = "ErrorProcessingRequest";
inline constexpr char kStatusInternalError[] = "InternalError";
inline constexpr char kStatusDeliveryFailed[] = "DeliveryFailed";
inline constexpr char kStatusDeliveryTimeout[] = "DeliveryTimeout";
inline constexpr char kStatusValidResponse[] = "ValidResponse";

// The default message time-out, seconds as text.
inline constexpr char kDefaultMessageTimeout[] = "300";

// Plug-in start properties.
inline constexpr char kPropAgentPath[] = "_agent_path";
inline constexpr char kPropPluginId[] = "_pluginId";
inline constexpr char kPropAmsDeviceIdPool[] = "_ams_deviceID_Pool";
inline constexpr char kPropAmsDeviceId[] = "_ams_deviceID";
inline constexpr char kPropAgentDeviceId[] = "_agent_deviceID";
inline constexpr char kPropDirPlugins[] = "_dir_plugins";
inline constexpr char kPropDirStaging[] = "_dir_staging";
inline constexpr char kPropFileNames[] = "_file_names";
// The transport a message for the discovery plug-in came in on, as the
// router tells it: one of the kChannel* values below.
inline constexpr char kPropOriginChannel[] = "_origin_channel";
inline constexpr char kChannelAgent[] = "agent";
inline constexpr char kChannelServer[] = "server";
inline constexpr char kChannelServerPlain[] = "server-plain";
inline constexpr char kChannelPlugin[] = "plugin";

// Message property keys.
inline constexpr char kKeyCreationTime[] = "CreationTime";
inline constexpr char kKeyTimeout[] = "Timeout";
inline constexpr char kKeyResponseStatus[] = "ResponseStatus";
inline constexpr char kKeyResponseTo[] = "ResponseTo";
inline constexpr char kKeyMessageData[] = "MessageData";
inline constexpr char kKeyMessageType[] = "MessageType";
inline constexpr char kKeyRecipientId[] = "RecipientId";
inline constexpr char kKeyTargetEndpointId[] = "TargetEndpointId";
inline constexpr char kKeySenderId[] = "SenderId";
inline constexpr char kKeySourceEndpointId[] = "SourceEndpointId";
inline constexpr char kKeyMessageId[] = "MessageId";

// Operation data keys.
inline constexpr char kDataConfigEvent[] = "ConfigEvent";
inline constexpr char kDataSessionsReset[] = "SessionsReset";
inline constexpr char kDataRecreateCert[] = "RecreateCert";
inline constexpr char kDataTimeoutMs[] = "timeout_ms";
inline constexpr char kDataPid[] = "PID";
inline constexpr char kDataTimeoutS[] = "timeout_s";
inline constexpr char kDataMachineInfo[] = "machine_info";
inline constexpr char kDataAgentPath[] = "AgentPath";
inline constexpr char kDataInstallerFileName[] = "InstallerFileName";
inline constexpr char kDataWmiResult[] = "wmiresult";
inline constexpr char kDataWmiResultDataset[] = "WmiResultDataset";
inline constexpr char kDataDataset[] = "dataset";
inline constexpr char kDataQuery[] = "query";
inline constexpr char kDataClassName[] = "classname";
inline constexpr char kDataNamespace[] = "namespace";
inline constexpr char kDataDeleteWhenDone[] = "deleteWhenDone";
inline constexpr char kDataPath[] = "path";
inline constexpr char kDataFiles[] = "files";
inline constexpr char kDataPluginId[] = "pluginId";
inline constexpr char kDataLogLevel[] = "logLevel";
inline constexpr char kDataTimeout[] = "timeout";
inline constexpr char kDataId[] = "id";
inline constexpr char kDataTransactionId[] = "transactionId";

// Operations of the discovery plug-in.
inline constexpr char kTypeGetMachineInfo[] = "GetMachineInfo";
inline constexpr char kTypeAgentRestart[] = "AgentRestart";
inline constexpr char kTypeAgentUpgrade[] = "AgentUpgrade";
inline constexpr char kTypeWmiQuery[] = "WmiQuery";
inline constexpr char kTypeReboot[] = "Reboot";
inline constexpr char kTypeUninstallPlugins[] = "UninstallPlugins";
inline constexpr char kTypeUpgradePlugin[] = "UpgradePlugin";
inline constexpr char kTypeReinstallPlugins[] = "ReinstallPlugins";
inline constexpr char kTypeInstallPlugins[] = "InstallPlugins";
inline constexpr char kTypeTransmitPlugin[] = "TransmitPlugin";
inline constexpr char kTypeDetectPlugins[] = "DetectPlugins";
inline constexpr char kTypeEvaluateApplicability[] = "EvaluateApplicability";

// Plug-in management types.
inline constexpr char kTypeShutdownAllPlugins[] = "ShutdownAllPlugins";
inline constexpr char kTypeKillPlugin[] = "KillPlugin";
inline constexpr char kTypePluginStartSuccessful[] = "PluginStartSuccessful";
inline constexpr char kTypePluginStartFailed[] = "PluginStartFailed";
inline constexpr char kTypePluginsInstallationComplete[] = "PluginsInstallationComplete";
inline constexpr char kTypeSetPluginsStatus[] = "SetPluginsStatus";

// Connection target keys.
inline constexpr char kTargetStatus[] = "status";
inline constexpr char kTargetPriority[] = "priority";
inline constexpr char kTargetProtocol[] = "protocol";
inline constexpr char kTargetPort[] = "port";
inline constexpr char kTargetIp[] = "ip";
inline constexpr char kTargetHostname[] = "hostname";
inline constexpr char kTargetId[] = "id";
inline constexpr char kTargetConfigTargets[] = "configTargets";
inline constexpr char kTargetDisconnect[] = "disconnect";
inline constexpr char kTargetConnect[] = "connect";

// Agent management types.
inline constexpr char kTypeAgentReprovision[] = "AgentReprovision";
inline constexpr char kTypeGetDetails[] = "GetDetails";
inline constexpr char kTypeGetTime[] = "GetTime";
inline constexpr char kTypeGetVersion[] = "GetVersion";
inline constexpr char kTypeGetPluginList[] = "GetPluginList";
inline constexpr char kTypeGetPluginInfo[] = "GetPluginInfo";
inline constexpr char kTypeGetAgentConfigData[] = "GetAgentConfigData";
inline constexpr char kTypeSetAgentConfigData[] = "SetAgentConfigData";
inline constexpr char kTypeAgentCertificateUpdate[] = "AgentCertificateUpdate";
inline constexpr char kTypeSetServerConnectionPool[] = "SetServerConnectionPool";
inline constexpr char kTypeSetNewServerConnection[] = "SetNewServerConnection";
inline constexpr char kTypeTestServerConnection[] = "TestServerConnection";
inline constexpr char kTypeUninstallAgent[] = "UninstallAgent";
inline constexpr char kTypeInfraPing[] = "infraPing";
inline constexpr char kTypeCollectPluginDiagnostics[] = "CollectPluginDiagnostics";
inline constexpr char kTypeCollectDiagnostics[] = "CollectDiagnostics";
inline constexpr char kTypeSetLogLevel[] = "SetLogLevel";
inline constexpr char kTypeInfraShutdownPlugin[] = "infraShutdownPlugin";
inline constexpr char kTypeInfraRegisterPlugin[] = "infraRegisterPlugin";

// Recipient names.
inline constexpr char kRecipientJobEngine[] = "JobEngine";
inline constexpr char kRecipientZur[] = "ZUR";
inline constexpr char kRecipientDiscovery[] = "Discovery";
inline constexpr char kRecipientAgentService[] = "AgentService";

}  // namespace AgentMessageConstants

// Names of the task handlers between the agent and its peers: the agent
// sends to "amsh_..." (server) and "wph_..." (plug-in), and receives under
// the "ah_..." names.
namespace AgentTaskHandlerNames {

inline constexpr char kAgentToServer[] = "amsh_Agent2AMSHandler";
inline constexpr char kAgentToServerRegister[] = "amsh_Agent2AMSRegisterHandler";
inline constexpr char kAgentToPlugin[] = "wph_Agent2PluginHandler";
inline constexpr char kServerToAgent[] = "ah_AMS2AgentHandler";
inline constexpr char kPluginToAgent[] = "ah_Plugin2AgentHandler";
inline constexpr char kRegisterTask[] = "ah_RegisterTask";

}  // namespace AgentTaskHandlerNames
