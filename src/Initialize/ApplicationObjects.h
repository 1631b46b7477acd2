// What the module's provisioning and certificate store look up in the key:
// the containers and files of the workspace application, and whether an
// object of a name is there. Removing the workspace application lives here
// too, because reset and a failed initialisation both end with it.
#pragma once

#include <string>
#include <vector>

#include "KeyManager/DeviceHandles.h"
#include "skf/skf.h"
#include "util/ResultCode.h"

enum class ObjectKind : int { APPLICATION = 0, CONTAINER = 1, FILE = 2 };

// The container names of the application (appended to names); an empty list is 0.
ResultCode listContainers(std::vector<std::string> &names, HAPPLICATION application);
// The file names of the application (appended to names); no file is 0x0A000001.
ResultCode listFiles(std::vector<std::string> &names, HAPPLICATION application);

// Whether the handles' device (APPLICATION) or application (CONTAINER, FILE)
// holds an object of exactly that name. A listing that fails answers false.
bool objectExists(int kind, const std::string &name, const DeviceHandles &handles);

// Deletes the workspace application (a missing one is no error) and drops the
// application and container handles. Needs an authenticated device.
ResultCode deleteApplication();
