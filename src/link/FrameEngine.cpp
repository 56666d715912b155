#include "link/FrameEngine.h"
#include "link/Station.h"

namespace nelk {

// Placeholders until this part lands.
void FrameEngine::OnFrameTimer()
{
}

void FrameEngine::ParseDataError()
{
}

void FrameEngine::DefineExtErr(const QString&)
{
}

}  // namespace nelk
