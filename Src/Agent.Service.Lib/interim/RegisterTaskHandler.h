#pragma once
// Stand-in, replaced when plug-in supervision is built: the handler of
// "ah_RegisterTask" answers every registration task with an empty
// completed result, as the task library's basic handler does.
#include "AsyncRpcCommon/tasks/TaskHandlers.h"

class RegisterTaskHandler : public ywAsyncRpcCommon::BasicTaskHandler {
public:
    using BasicTaskHandler::BasicTaskHandler;
};
