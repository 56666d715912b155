#pragma once

#include <QString>

namespace nelk {

// Alt mnemonics of the windows' buttons. The link core sets and compares the plain captions
// ("Звонить", "Отключить"); the buttons show them with their marked letter.
QString withMnemonic(const QString& caption);
// A button's text as the link core knows it: without the marks.
QString plainCaption(const QString& text);

}  // namespace nelk
