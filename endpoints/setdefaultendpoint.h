// Makes an endpoint Windows' default one for a role (the console role unless told), through the
// policy-configuration object (the current form, or the older one where the current form is missing).
#pragma once

#include "winplatform.h"

#include <QString>

// The result of the set call, or of the failed creation of the object.
HRESULT setDefaultEndpoint(LPCWSTR devID, ERole role = eConsole);

// Makes `endpointId` the default of `flow` for `role`, unless it is that already. False when the ID
// is empty, there is no enumerator, the current default cannot be read, or it is the endpoint already;
// true once the set call was made (Windows reports the new default through its notifications).
bool setDefaultEndpointUnlessCurrent(IMMDeviceEnumerator *enumerator, EDataFlow flow, const QString &endpointId,
                                     ERole role = eConsole);
