// Makes an endpoint Windows' default one for the console role, through the policy-configuration
// object (the current form, or the older one where the current form is missing).
#pragma once

#include "../platform/winplatform.h"

// The result of the set call, or of the failed creation of the object.
HRESULT setDefaultEndpoint(LPCWSTR devID);
