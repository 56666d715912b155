#include "link/clsTimer.h"
#include "support/ManualClock.h"

#include <QTest>

using namespace nelk;

class TestClock : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void timersFireInDueOrder()
    {
        ManualClock clock;
        QStringList fired;
        // The routine sees the time it was due, not the end of the advance: one jump of 300 still
        // reports 100, 200 and 300, with the single shot at 150 in between.
        clock.startPeriodic(100, [&] { fired << QStringLiteral("a%1").arg(clock.elapsedMs()); });
        clock.startSingleShot(150, [&] { fired << QStringLiteral("b%1").arg(clock.elapsedMs()); });
        clock.advance(300);
        QCOMPARE(fired, QStringList({"a100", "b150", "a200", "a300"}));
    }

    void restartingEveryHalfPeriodNeverFires()
    {
        ManualClock clock;
        clsTimer timer(clock);
        int calls = 0;
        timer.GetAddressOf([&] { ++calls; });
        for (int i = 0; i < 20; ++i) {
            // Setting the same interval again restarts the count. The last restart is at 950, so
            // the timer is due at 1050 and fires once in the final advance from 1000 to 1100.
            timer.setInterval(100);
            clock.advance(50);
        }
        QCOMPARE(calls, 0);
        clock.advance(100);
        QCOMPARE(calls, 1);
    }

    void intervalRules_data()
    {
        QTest::addColumn<bool>("withRoutine");
        QTest::addColumn<int>("set");
        QTest::addColumn<int>("interval");
        QTest::addColumn<bool>("running");
        QTest::newRow("negative stops") << true << -5 << 0 << false;
        QTest::newRow("no routine stays stopped") << false << 100 << 0 << false;
        QTest::newRow("positive runs") << true << 100 << 100 << true;
        QTest::newRow("zero stops") << true << 0 << 0 << false;
    }

    void intervalRules()
    {
        QFETCH(bool, withRoutine);
        QFETCH(int, set);
        QFETCH(int, interval);
        QFETCH(bool, running);
        ManualClock clock;
        clsTimer timer(clock);
        if (withRoutine)
            timer.GetAddressOf([] {});
        // Starts the timer first where there is a routine, so the stopping rows end a running
        // timer and the positive row replaces one. The active count of 1 shows that the old entry
        // is gone.
        timer.setInterval(1000);
        timer.setInterval(set);
        QCOMPARE(timer.Interval(), interval);
        QCOMPARE(timer.ID() != 0, running);
        QCOMPARE(clock.activeCount(), running ? 1 : 0);
    }

    void newRoutineWhileRunningRestartsWithSamePeriod()
    {
        ManualClock clock;
        clsTimer timer(clock);
        int first = 0, second = 0;
        timer.GetAddressOf([&] { ++first; });
        timer.setInterval(100);
        clock.advance(60);
        timer.setAdressOfFunc([&] { ++second; });
        clock.advance(60);
        QCOMPARE(first + second, 0);  // restarted at 60, due at 160
        clock.advance(40);
        QCOMPARE(second, 1);
        QCOMPARE(timer.Interval(), 100);
    }

    // The routines stop and restart their own timers (OnLineTimer, OnTickTimer).
    void routineStopsOrRestartsItsOwnTimer()
    {
        ManualClock clock;
        clsTimer timer(clock);
        QList<qint64> calls;
        timer.GetAddressOf([&] {
            calls << clock.elapsedMs();
            if (calls.size() == 1)
                timer.setInterval(300);
            else
                timer.stop();
        });
        timer.setInterval(100);
        // A single advance has to respect changes made inside the routine: it fires at 100, sets
        // 300, fires again at 400 and stops. Had the old period survived, there would be a call at
        // 200.
        clock.advance(1000);
        QCOMPARE(calls, QList<qint64>({100, 400}));
        QCOMPARE(timer.Interval(), 0);
        QCOMPARE(clock.activeCount(), 0);
    }

    void clearingTheRoutineStopsTheTimer()
    {
        ManualClock clock;
        clsTimer timer(clock);
        timer.GetAddressOf([] {});
        timer.setInterval(100);
        // An empty routine counts as none, so the running timer stops and its interval and ID
        // return to 0.
        timer.setAdressOfFunc({});
        QCOMPARE(timer.Interval(), 0);
        QCOMPARE(timer.ID(), 0);
        QCOMPARE(clock.activeCount(), 0);
    }

    void destroyingTheTimerStopsIt()
    {
        ManualClock clock;
        int calls = 0;
        {
            // The inner scope ends the timer's life before the clock's. The clock must drop the
            // entry then, or it would later call on behalf of a timer that no longer exists.
            clsTimer timer(clock);
            timer.GetAddressOf([&] { ++calls; });
            timer.setInterval(100);
        }
        clock.advance(1000);
        QCOMPARE(calls, 0);
        QCOMPARE(clock.activeCount(), 0);
    }
};

QTEST_GUILESS_MAIN(TestClock)
#include "test_clock.moc"
