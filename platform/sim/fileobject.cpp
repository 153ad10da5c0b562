#include "fileobject.h"

namespace sim {

FileObject::FileObject(std::shared_ptr<FileDevice> device, uint64_t openId, const QString &path)
    : KernelObject(Kind::File), m_device(std::move(device)), m_openId(openId), m_path(path)
{
}

// The object dies when its handle is closed and the last call that held it has returned,
// as a Windows file object outlives a CloseHandle that races a synchronous read.
FileObject::~FileObject()
{
    m_device->close(m_openId);
}

QString FileObject::describe() const
{
    return QStringLiteral("file %1").arg(m_path);
}

} // namespace sim
