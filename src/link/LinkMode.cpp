#include "link/LinkMode.h"

#include "link/PortEvents.h"
#include "link/Station.h"
#include "link/clsTimer.h"
#include "store/Connection.h"
#include "store/Status.h"

namespace nelk {

namespace {

// A running timer is left to tick: restarting it on every chunk would starve the reader while
// the peer sends more often than the period (the idle DLE polls).
void wake(clsTimer& timer, qint32 period)
{
    if (!timer.isRunning())
        timer.start(period);
}

}  // namespace

void LinkMode::setReaders(LinkReader& lines, LinkReader& frames)
{
    m_lines = &lines;
    m_frames = &frames;
}

void LinkMode::toCommand(qint16 status)
{
    m_st.FrameTimer().stop();
    if (m_frames)
        m_frames->dataModeLeft();
    m_st.LineTimer().start(m_st.LineTimerInterval);
    if (m_st.LinkSession)
        m_st.LinkSession->Status = status;
}

void LinkMode::toData()
{
    if (m_st.LinkSession)
        m_st.LinkSession->Status = StatusTypes::DataMode;
    m_st.LineTimer().stop();
    m_st.FrameTimer().start(m_st.FrameTimerInterval);
    // The Terminal's file buttons wait while a transfer runs.
    m_st.portEvents().RefreshTerminalButtons();
    if (m_frames)
        m_frames->dataModeEntered();
}

void LinkMode::toDataOnFirstBytes()
{
    if (m_st.LinkSession)
        m_st.LinkSession->Status = StatusTypes::DataMode;
    m_st.LineTimer().stop();
}

void LinkMode::endCall()
{
    m_st.LineTimer().stop();
    m_st.FrameTimer().stop();
    if (m_frames)
        m_frames->dataModeLeft();
}

void LinkMode::stopAll()
{
    endCall();
    m_st.TickTimer().stop();
    m_st.InactivityTimer().stop();
}

bool LinkMode::inDataMode() const
{
    return m_st.LinkSession && m_st.LinkSession->Status == StatusTypes::DataMode;
}

void LinkMode::bytesArrived()
{
    if (!m_st.LinkSession) {
        // The modem's words before a call are collected over a whole tick.
        wake(m_st.LineTimer(), m_st.LineTimerInterval);
        return;
    }
    if (inDataMode()) {
        const bool starting = !m_st.FrameTimer().isRunning();
        wake(m_st.FrameTimer(), m_st.FrameTimerInterval);
        if (starting)
            m_st.portEvents().RefreshTerminalButtons();
        if (m_frames)
            m_frames->bytesArrived();
    } else {
        wake(m_st.LineTimer(), m_st.LineTimerInterval);
        if (m_lines)
            m_lines->bytesArrived();
    }
}

}  // namespace nelk
