#pragma once

#include <QHash>
#include <QString>

namespace nelk {

// What the link core shows on the Terminal window. The windows of nelk_ui implement it; a
// headless program and the tests use RecordingTerminalView, which keeps the state readable.
class TerminalView {
public:
    struct Control {
        bool enabled = true;
        bool visible = true;
        QString caption;
        int checked = -1;  // -1 = not a check box
    };

    virtual ~TerminalView() = default;

    virtual bool isVisible() const = 0;
    virtual QString text() const = 0;
    virtual void setText(const QString& text) = 0;  // the caret goes to the end
    virtual QString caption() const = 0;
    virtual void setCaption(const QString& caption) = 0;
    // RGB as 0xRRGGBB.
    virtual void setColors(quint32 background, quint32 foreground) = 0;
    // Buttons and check boxes by their control names (cmdCall, chkEcho, ...).
    virtual void setControl(const QString& name, const Control& state) = 0;
    virtual Control control(const QString& name) const = 0;
};

class RecordingTerminalView final : public TerminalView {
public:
    bool isVisible() const override { return visible; }
    QString text() const override { return m_text; }
    void setText(const QString& text) override { m_text = text; }
    QString caption() const override { return m_caption; }
    void setCaption(const QString& caption) override { m_caption = caption; }
    void setColors(quint32 bg, quint32 fg) override
    {
        background = bg;
        foreground = fg;
    }
    void setControl(const QString& name, const Control& state) override { m_controls[name] = state; }
    Control control(const QString& name) const override { return m_controls.value(name); }

    bool visible = false;
    quint32 background = 0xFFFFFF;
    quint32 foreground = 0x000000;

private:
    QString m_text;
    QString m_caption;
    QHash<QString, Control> m_controls;
};

// The Users window, as far as the link core touches it: its call button follows the link.
class UsersWindowView {
public:
    virtual ~UsersWindowView() = default;
    virtual bool isVisible() const = 0;
    virtual void setControl(const QString& name, const TerminalView::Control& state) = 0;
    virtual TerminalView::Control control(const QString& name) const = 0;
};

class RecordingUsersWindowView final : public UsersWindowView {
public:
    bool isVisible() const override { return visible; }
    void setControl(const QString& name, const TerminalView::Control& state) override { m_controls[name] = state; }
    TerminalView::Control control(const QString& name) const override { return m_controls.value(name); }

    bool visible = false;

private:
    QHash<QString, TerminalView::Control> m_controls;
};

// The notification-area entry and its menu.
class TrayView {
public:
    virtual ~TrayView() = default;
    virtual void setIcon(int index) = 0;  // 0..6, see the link state
    virtual int icon() const = 0;
    virtual void setToolTip(const QString& tip) = 0;
    virtual QString toolTip() const = 0;
    virtual void setMenuCaption(const QString& item, const QString& caption) = 0;
    virtual QString menuCaption(const QString& item) const = 0;
    virtual void remove() = 0;
};

class RecordingTrayView final : public TrayView {
public:
    void setIcon(int index) override
    {
        m_icon = index;
        ++iconChanges;
    }
    int icon() const override { return m_icon; }
    void setToolTip(const QString& tip) override { m_tip = tip; }
    QString toolTip() const override { return m_tip; }
    void setMenuCaption(const QString& item, const QString& caption) override { m_menu[item] = caption; }
    QString menuCaption(const QString& item) const override { return m_menu.value(item); }
    void remove() override { removed = true; }

    int iconChanges = 0;
    bool removed = false;

private:
    int m_icon = 0;
    QString m_tip;
    QHash<QString, QString> m_menu;
};

}  // namespace nelk
