#include "platform/Dialogs.h"

#include <QtTest>

using namespace nelk;

// Headless, a question cannot be answered: its stderr text must say in both languages which
// answer the program took, and a plain message must stay as it was.
class TestDialogs : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void headlessTextSaysTheTakenAnswer_data()
    {
        QTest::addColumn<int>("style");
        QTest::addColumn<QString>("english");
        QTest::addColumn<QString>("russian");
        QTest::newRow("ok only") << int(Dialogs::OkOnly | Dialogs::Exclamation) << QString() << QString();
        QTest::newRow("yes/no") << int(Dialogs::YesNo | Dialogs::Question) << "\"Yes\""
                                << "\"Да\"";
        QTest::newRow("yes/no, second") << int(Dialogs::YesNo | Dialogs::DefaultButton2) << "\"No\""
                                        << "\"Нет\"";
        QTest::newRow("yes/no/cancel") << int(Dialogs::YesNoCancel) << "\"Yes\""
                                       << "\"Да\"";
        QTest::newRow("ok/cancel, second") << int(Dialogs::OkCancel | Dialogs::DefaultButton2) << "\"Cancel\""
                                           << "\"Отмена\"";
    }
    void headlessTextSaysTheTakenAnswer()
    {
        QFETCH(int, style);
        QFETCH(QString, english);
        QFETCH(QString, russian);
        const QString text =
            HeadlessDialogs::messageText(QStringLiteral("Заменить файл?"), style, QStringLiteral("NELK"));
        QVERIFY2(text.startsWith(QStringLiteral("NELK: Заменить файл?")), qPrintable(text));
        if (english.isEmpty()) {
            QCOMPARE(text, QStringLiteral("NELK: Заменить файл?"));
            return;
        }
        QVERIFY2(text.contains(QStringLiteral("the default ") + english + QStringLiteral(" is taken")),
                 qPrintable(text));
        QVERIFY2(text.contains(QStringLiteral("ответ по умолчанию: ") + russian), qPrintable(text));
    }
};

QTEST_GUILESS_MAIN(TestDialogs)
#include "test_dialogs.moc"
