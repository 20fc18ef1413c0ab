/*
 * Hands the parent to QIODevice; subclasses supply reading and metadata.
 */
#include "iresourcebackend.h"

IResourceBackend::IResourceBackend(QObject *parent)
    : QIODevice(parent)
{
}

IResourceBackend::~IResourceBackend() = default;
