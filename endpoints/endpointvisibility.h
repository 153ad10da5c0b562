// Shows or hides an endpoint through the policy-configuration object: the current form, or the
// older one where the current form cannot be created. Each call creates the object anew and
// releases it. Logs nothing: each caller words its own failure.
#pragma once

#include "winplatform.h"

// The result of the visibility call, or of the failed creation of the object.
HRESULT setEndpointVisibility(LPCWSTR devID, bool visible);
