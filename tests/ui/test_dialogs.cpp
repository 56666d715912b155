#include "ui/GuiDialogs.h"

#include <QApplication>
#include <QFileDialog>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <functional>

using namespace nelk;

namespace {

// Runs `act` on the first modal dialog of type W once it shows; the dialog's own event loop
// runs meanwhile, so the poll is event-driven, not a wait on the machine's speed.
template <typename W>
void whenShown(std::function<void(W*)> act)
{
    // The timer has no parent and outlives this function; it deletes itself once the dialog is
    // found. Until then it keeps polling, so arm it only when a dialog of type W will follow.
    auto* poll = new QTimer;
    QObject::connect(poll, &QTimer::timeout, poll, [poll, act] {
        if (auto* w = qobject_cast<W*>(QApplication::activeModalWidget()); w && w->isVisible()) {
            // Stopped before act runs, because act may process events itself and another tick
            // would then run it a second time.
            poll->stop();
            poll->deleteLater();
            act(w);
        }
    });
    poll->start(0);
}

// Buttons are turned into the numbers of their standard buttons and sorted as text, because their
// order in the box depends on the platform's layout. The expected list has to be sorted in the
// same way.
QStringList buttonTexts(QMessageBox* box)
{
    QStringList texts;
    for (QAbstractButton* b : box->buttons())
        texts << QString::number(box->standardButton(b));
    texts.sort();
    return texts;
}

}  // namespace

class TestDialogs : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void messageBoxShowsTheStyleAndReturnsTheButton_data()
    {
        QTest::addColumn<int>("style");
        QTest::addColumn<int>("icon");
        QTest::addColumn<QList<int>>("buttons");
        QTest::addColumn<int>("defaultButton");
        QTest::addColumn<int>("click");
        QTest::addColumn<int>("result");
        using M = QMessageBox;
        QTest::newRow("error, OK") << int(Dialogs::Critical | Dialogs::SystemModal) << int(M::Critical)
                                   << QList<int>{M::Ok} << int(M::Ok) << int(M::Ok) << int(Dialogs::Ok);
        QTest::newRow("question, Yes/No, No")
            << int(Dialogs::YesNo | Dialogs::Question) << int(M::Question) << QList<int>{M::Yes, M::No} << int(M::Yes)
            << int(M::No) << int(Dialogs::No);
        QTest::newRow("second button default")
            << int(Dialogs::YesNo | Dialogs::Question | Dialogs::DefaultButton2) << int(M::Question)
            << QList<int>{M::Yes, M::No} << int(M::No) << int(M::Yes) << int(Dialogs::Yes);
        QTest::newRow("exclamation, Yes/No/Cancel")
            << int(Dialogs::YesNoCancel | Dialogs::Exclamation) << int(M::Warning)
            << QList<int>{M::Yes, M::No, M::Cancel} << int(M::Yes) << int(M::Cancel) << int(Dialogs::Cancel);
        QTest::newRow("information, OK/Cancel")
            << int(Dialogs::OkCancel | Dialogs::Information) << int(M::Information) << QList<int>{M::Ok, M::Cancel}
            << int(M::Ok) << int(M::Ok) << int(Dialogs::Ok);
        QTest::newRow("plain") << 0 << int(M::NoIcon) << QList<int>{M::Ok} << int(M::Ok) << int(M::Ok)
                               << int(Dialogs::Ok);
    }
    void messageBoxShowsTheStyleAndReturnsTheButton()
    {
        QFETCH(int, style);
        QFETCH(int, icon);
        QFETCH(QList<int>, buttons);
        QFETCH(int, defaultButton);
        QFETCH(int, click);
        QFETCH(int, result);
        QStringList expected;
        for (int b : buttons)
            expected << QString::number(b);
        expected.sort();
        int seenIcon = -1;
        QStringList seenButtons;
        int seenDefault = -1;
        QString seenText, seenTitle;
        whenShown<QMessageBox>([&](QMessageBox* box) {
            seenIcon = box->icon();
            seenButtons = buttonTexts(box);
            seenDefault = box->standardButton(box->defaultButton());
            seenText = box->text();
            seenTitle = box->windowTitle();
            box->button(QMessageBox::StandardButton(click))->click();
        });
        GuiDialogs dialogs;
        const int answer = dialogs.messageBox(QStringLiteral("Порт занят"), style, QStringLiteral("NELK"));
        QCOMPARE(answer, result);
        QCOMPARE(seenIcon, icon);
        QCOMPARE(seenButtons, expected);
        QCOMPARE(seenDefault, defaultButton);
        QCOMPARE(seenText, QStringLiteral("Порт занят"));
        QCOMPARE(seenTitle, QStringLiteral("NELK"));
    }

    // Escape counts as the Cancel button when the box has one, so leaving the question unanswered
    // gives Dialogs::Cancel.
    void closingAQuestionIsItsCancel()
    {
        whenShown<QMessageBox>([](QMessageBox* box) { QTest::keyClick(box, Qt::Key_Escape); });
        GuiDialogs dialogs;
        QCOMPARE(dialogs.messageBox(QStringLiteral("?"), Dialogs::YesNoCancel, QString()), int(Dialogs::Cancel));
    }

    void inputBoxProposesTheDefaultAndTellsCancelFromEmpty()
    {
        GuiDialogs dialogs;
        QString proposed;
        whenShown<QInputDialog>([&](QInputDialog* d) {
            proposed = d->textValue();
            QCOMPARE(d->labelText(), QStringLiteral("Имя файла:"));
            d->setTextValue(QStringLiteral("REPORT.TXT"));
            d->accept();
        });
        QCOMPARE(
            dialogs.inputBox(QStringLiteral("Имя файла:"), QStringLiteral("Получить файл"), QStringLiteral("A.TXT")),
            std::optional<QString>(QStringLiteral("REPORT.TXT")));
        QCOMPARE(proposed, QStringLiteral("A.TXT"));

        whenShown<QInputDialog>([](QInputDialog* d) {
            d->setTextValue(QString());
            d->accept();
        });
        QCOMPARE(dialogs.inputBox(QStringLiteral("?"), QString(), QStringLiteral("x")),
                 std::optional<QString>(QString()));

        whenShown<QInputDialog>([](QInputDialog* d) { d->reject(); });
        QCOMPARE(dialogs.inputBox(QStringLiteral("?"), QString(), QStringLiteral("x")), std::nullopt);
    }

    void fileChooserOffersFilesWithoutADot()
    {
        QTemporaryDir dir;
        QFile f(dir.filePath(QStringLiteral("README")));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.close();
        QFile::copy(f.fileName(), dir.filePath(QStringLiteral("b.txt")));
        QStringList filters;
        QString folder;
        whenShown<QFileDialog>([&](QFileDialog* d) {
            filters = d->nameFilters();
            folder = d->directory().absolutePath();
            QCOMPARE(d->fileMode(), QFileDialog::ExistingFiles);
            // Several files are given to the dialog as quoted names separated by spaces.
            d->selectFile(QStringLiteral("\"README\" \"b.txt\""));
            // accept is protected in QFileDialog, so it is invoked by name through the
            // meta-object.
            QMetaObject::invokeMethod(d, "accept");
        });
        GuiDialogs dialogs;
        QStringList chosen = dialogs.openFiles(QStringLiteral("Выберите файлы для отправки"), dir.path());
        chosen.sort();
        QCOMPARE(chosen, (QStringList{dir.filePath(QStringLiteral("README")), dir.filePath(QStringLiteral("b.txt"))}));
        QCOMPARE(folder, QDir(dir.path()).absolutePath());
        // The pattern is a bare star: one with a dot in it could leave README out.
        QCOMPARE(filters, QStringList{QStringLiteral("Все файлы (*)")});
    }
};

QTEST_MAIN(TestDialogs)
#include "test_dialogs.moc"
