// The configuration manager on the simulated machine: device-node status, instance IDs, the root
// node and re-enumeration, over the device tree (plugandplay.h). Each function checks the injector
// under its own name (subject: the instance ID) and returns a fired rule's result as its CONFIGRET.
#include "machine.h"
#include "machinestate.h"

#include <cstring>

using sim::Machine;

namespace {

CONFIGRET traced(const char *function, const QString &args, CONFIGRET result)
{
    Machine::instance().trace().record(function, args, result);
    return result;
}

QString instanceIdOf(DEVINST devInst)
{
    const std::optional<sim::DeviceNode> node = Machine::instance().pnp().node(devInst);
    return node ? node->instanceId : QString();
}

CONFIGRET copyId(const char *function, DEVINST dnDevInst, PWSTR Buffer, ULONG BufferLen)
{
    const QString id = instanceIdOf(dnDevInst);
    if (auto f = Machine::instance().injector().check(function, id))
        return traced(function, id, CONFIGRET(f->result));
    if (!Buffer)
        return traced(function, id, CR_INVALID_POINTER);
    if (id.isEmpty())
        return traced(function, QString::number(dnDevInst), CR_INVALID_DEVNODE);
    const std::wstring text = id.toStdWString();
    // As Windows does: the ID without its terminator when it fits exactly, CR_BUFFER_SMALL when not.
    const size_t n = std::min<size_t>(text.size(), BufferLen);
    std::memcpy(Buffer, text.c_str(), n * sizeof(wchar_t));
    if (n < BufferLen)
        Buffer[n] = 0;
    return traced(function, id, text.size() > BufferLen ? CR_BUFFER_SMALL : CR_SUCCESS);
}

} // namespace

CONFIGRET WINAPI CM_Get_DevNode_Status(PULONG pulStatus, PULONG pulProblemNumber, DEVINST dnDevInst, ULONG)
{
    Machine &m = Machine::instance();
    const std::optional<sim::DeviceNode> node = m.pnp().node(dnDevInst);
    const QString id = node ? node->instanceId : QString::number(dnDevInst);
    if (auto f = m.injector().check("CM_Get_DevNode_Status", id))
        return traced("CM_Get_DevNode_Status", id, CONFIGRET(f->result));
    if (!pulStatus || !pulProblemNumber)
        return traced("CM_Get_DevNode_Status", id, CR_INVALID_POINTER);
    if (!node || !node->registered)
        return traced("CM_Get_DevNode_Status", id, CR_NO_SUCH_DEVINST);
    ULONG status = 0;
    if (node->devInst == sim::PlugAndPlay::kRootDevInst || (!node->driver.isEmpty() && node->problem == 0))
        status |= DN_DRIVER_LOADED | DN_STARTED;
    if (node->problem)
        status |= DN_HAS_PROBLEM;
    *pulStatus = status;
    *pulProblemNumber = node->problem;
    return traced("CM_Get_DevNode_Status", id + QStringLiteral(" problem=%1").arg(node->problem), CR_SUCCESS);
}

CONFIGRET WINAPI CM_Get_Device_IDW(DEVINST dnDevInst, PWSTR Buffer, ULONG BufferLen, ULONG)
{
    return copyId("CM_Get_Device_IDW", dnDevInst, Buffer, BufferLen);
}

CONFIGRET WINAPI CM_Get_Device_ID_ExW(DEVINST dnDevInst, PWSTR Buffer, ULONG BufferLen, ULONG, HMACHINE hMachine)
{
    if (hMachine)
        return traced("CM_Get_Device_ID_ExW", instanceIdOf(dnDevInst), CR_REMOTE_COMM_FAILURE);
    return copyId("CM_Get_Device_ID_ExW", dnDevInst, Buffer, BufferLen);
}

CONFIGRET WINAPI CM_Locate_DevNodeW(PDEVINST pdnDevInst, DEVINSTID_W pDeviceID, ULONG ulFlags)
{
    Machine &m = Machine::instance();
    const QString id = pDeviceID && *pDeviceID ? QString::fromWCharArray(pDeviceID) : sim::PlugAndPlay::rootInstanceId();
    if (auto f = m.injector().check("CM_Locate_DevNodeW", id))
        return traced("CM_Locate_DevNodeW", id, CONFIGRET(f->result));
    if (!pdnDevInst)
        return traced("CM_Locate_DevNodeW", id, CR_INVALID_POINTER);
    *pdnDevInst = 0;
    m.state().refresh();
    const DEVINST found = m.pnp().locate(id, (ulFlags & CM_LOCATE_DEVNODE_PHANTOM) != 0);
    if (!found)
        return traced("CM_Locate_DevNodeW", id, CR_NO_SUCH_DEVNODE);
    *pdnDevInst = found;
    return traced("CM_Locate_DevNodeW", id, CR_SUCCESS);
}

CONFIGRET WINAPI CM_Reenumerate_DevNode(DEVINST dnDevInst, ULONG)
{
    Machine &m = Machine::instance();
    const QString id = instanceIdOf(dnDevInst);
    if (auto f = m.injector().check("CM_Reenumerate_DevNode", id))
        return traced("CM_Reenumerate_DevNode", id, CONFIGRET(f->result));
    if (id.isEmpty())
        return traced("CM_Reenumerate_DevNode", QString::number(dnDevInst), CR_INVALID_DEVNODE);
    m.pnp().reenumerate(dnDevInst);
    return traced("CM_Reenumerate_DevNode", id, CR_SUCCESS);
}
