#pragma once

#include <QtGlobal>

namespace nelk {

class Station;

// One of the link's two readers: the line layer in command mode, the frame engine in data
// mode. Each reads the port on its 100 ms timer; between ticks it is told that bytes arrived,
// and handles them at once when they complete what it waits for.
class LinkReader {
public:
    virtual ~LinkReader() = default;
    virtual void bytesArrived() = 0;
    // The link enters data mode on its own timer (toData), or leaves it (back to command mode,
    // or the call is over).
    virtual void dataModeEntered() {}
    virtual void dataModeLeft() {}
};

// The link's modes and the one place that says which timer runs in which: in command mode the
// LineTimer reads lines, in data mode the FrameTimer runs the frame engine, and between calls
// neither runs until bytes arrive. Every switch into or out of data mode goes through here.
class LinkMode {
public:
    explicit LinkMode(Station& station) : m_st(station) {}

    void setReaders(LinkReader& lines, LinkReader& frames);

    // Command mode with the session at status (CommandMode, or WaitConfirmationSend while an
    // offer waits for its answer): the line reader runs, its count started anew.
    void toCommand(qint16 status);
    // Data mode, the frame engine ticking from now on: a sender's first frame is out, or a
    // receiver awaits the frames of an accepted upload.
    void toData();
    // Data mode whose frames come after our go-ahead: the line reader stops at once so that it
    // takes none of them, and the frame engine starts with the first bytes.
    void toDataOnFirstBytes();
    // The call is over (hang-up, lost carrier, no session): neither reader runs.
    void endCall();
    // The end of the program: every timer of the link stops.
    void stopAll();

    bool inDataMode() const;

    // The data-received event: wakes the reader of the current mode and hands it the bytes.
    void bytesArrived();

private:
    Station& m_st;
    LinkReader* m_lines = nullptr;
    LinkReader* m_frames = nullptr;
};

}  // namespace nelk
