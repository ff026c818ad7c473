#pragma once
// The plug-in descriptors that "GetPluginList" and "GetPluginInfo" answer
// with, made from the plug-ins' manifests.
#include "Agent.Service.Lib/plugins/PluginManifest.h"
#include "core/base/types.h"
#include "core/text/rjson.h"

// {"id","name","version","processType"}: the manifest's texts as it writes
// them, empty ones included.
zv::rjson MakePluginDescriptor(const PluginManifest_t& manifest);
// The descriptor of the registered plug-in with that id (without regard to
// case); throws the worker-process manager's ywException for an unknown id.
zv::rjson GetPluginDescriptor(const utf_string& pluginId);
// {"plugins":[descriptor, ...]} of every known manifest, ids ascending
// without regard to case.
zv::rjson GetPluginListDescriptor();
