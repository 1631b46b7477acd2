// The subject the console asks the daemon to put in the TLCP client's
// certificate request.
#pragma once

#include <string>

namespace ClientCommand {

struct TLCPCertSubject {
    std::string mCountry;
    std::string mStateName;
    std::string mLocality;
    std::string mOrganization;
    std::string mOrganizationUnit;
    std::string mCommonName;
    int mCertType = 0;
};

}  // namespace ClientCommand
