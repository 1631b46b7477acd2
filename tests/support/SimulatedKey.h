// A simulated key of the project's software token in a temporary token folder,
// shaped through the SKF calls: the set-up that the test fixtures of the key
// primitives, the key's files and the certificate store share.
#pragma once

#include <string>
#include <vector>

#include "skf/skf.h"

struct SimulatedKey {
    std::string root;  // the token folder, also SKF_TOKEN_ROOT of this process
    std::string serial;
    DEVHANDLE device = nullptr;
    HAPPLICATION application = nullptr;
};

// Throws std::runtime_error naming the call when rv is not SAR_OK.
void requireSkf(ULONG rv, const char *what);
// Text as the SKF calls take it.
LPSTR skfText(const char *value);

// The value in single quotes, for a shell command line.
std::string shellQuote(const std::string &value);

// Runs the token tool (SKF_TOKEN_TOOL) with the arguments, its output
// discarded; its exit status, or -1 without the tool.
int tokenTool(const std::string &arguments);

// A blank key made with the token tool in a fresh folder <folderPrefix>-XXXXXX
// (under /dev/shm when it can be written, else /tmp),
// device authentication done, the module's application created with the two
// PINs and the administrator PIN verified.
SimulatedKey makeKeyWithApplication(const char *folderPrefix, const std::string &serial,
                                    const char *adminPin, const char *userPin);
// The same, then left as provisioning leaves it: both PIN archives written,
// no login open, deviceHandles pointing at the key (needs the daemon's code).
SimulatedKey makeProvisionedApplication(const char *folderPrefix, const std::string &serial,
                                        const char *adminPin, const char *userPin);
// Writes both PIN archives again (administrator login made and ended here).
void recordPinArchives(HAPPLICATION application, const char *adminPin, const char *userPin);

void removeKeyFolder(const std::string &root);

// Keeps a key for the life of the test process and removes its folder at the end.
template <class Key>
struct KeyHolder {
    Key key;
    ~KeyHolder() { removeKeyFolder(key.root); }
};

// A file of the application read with the key's calls under whatever login is
// open; the key's code on failure.
ULONG readKeyFile(HAPPLICATION application, const std::string &name, std::vector<uint8_t> &content);
// Names of the application's files.
std::vector<std::string> keyFileNames(HAPPLICATION application);

// Fills the key (of SKF_TOKEN_ROOT) so that freeBytes of room are left, as
// SKF_GetDevInfo counts it: a file of padding in the module's application,
// put with the token tool, replacing an earlier one. False when the key has
// less room than that already or a tool run fails.
bool leaveFreeRoom(DEVHANDLE device, const std::string &serial, uint32_t freeBytes);
// Removes the padding of leaveFreeRoom.
bool dropRoomPadding(const std::string &serial);
// The room the key reports as free; 0 when it cannot be read.
uint32_t freeRoom(DEVHANDLE device);

// Everything written to standard output while the capture is alive.
class StdoutCapture {
  public:
    StdoutCapture();
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture &) = delete;
    StdoutCapture &operator=(const StdoutCapture &) = delete;
    const std::string &text();
    // Whether a line of the category (INFO, TEST, ...) holds the message.
    bool has(const std::string &category, const std::string &message);

  private:
    bool open_ = true;
    std::string text_;
};
