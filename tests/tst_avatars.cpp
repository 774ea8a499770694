/*
 * Checks the list of built-in avatar keys, the pixmaps drawn for them and the dialog that offers
 * them for choice. A key is a string such as male/01.gif, and its position in the combined list
 * matters because the default avatar is picked by index. The drawing tests read single pixels to
 * pin down the rounded corners and the grey fallback. The picker tests find buttons by their
 * avatarKey property, and those that run the dialog modally queue the user's action before exec().
 */
#include "media/avatars.h"
#include "support/testmain.h"

#include <QButtonGroup>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTimer>

class TestAvatars : public QObject
{
    Q_OBJECT
private slots:
    void keyLists();
    void defaultKey_data();
    void defaultKey();
    void drawnWithRoundedCorners();
    void missingPictureIsGreySquare();
    void cacheKeepsPictures();
    void pickerChecksCurrentKey_data();
    void pickerChecksCurrentKey();
    void pickerLayout();
    void clickSelectsAndAccepts();
    void closingEmitsNothing();
};

// An unset property gives an invalid QVariant, which filters out any button that is not an avatar.
// No caller relies on the order of the result.
static QList<QPushButton *> avatarButtons(const QDialog &dialog)
{
    QList<QPushButton *> buttons;
    for (QPushButton *b : dialog.findChildren<QPushButton *>()) {
        if (b->property("avatarKey").isValid())
            buttons << b;
    }
    return buttons;
}

// Null when no button carries the key.
static QPushButton *buttonFor(const QDialog &dialog, const QString &key)
{
    for (QPushButton *b : avatarButtons(dialog)) {
        if (b->property("avatarKey").toString() == key)
            return b;
    }
    return nullptr;
}

// Alpha 0..255 of the drawn picture.
static int alphaAt(const QPixmap &pm, int x, int y)
{
    // The conversion gives every pixel an alpha value whatever format the pixmap has; one without
    // transparency reads as 255. Each call converts the whole picture, so loops over pixels use a
    // QImage of their own instead.
    return qAlpha(pm.toImage().convertToFormat(QImage::Format_ARGB32).pixel(x, y));
}

void TestAvatars::keyLists()
{
    const QStringList male = maleAvatarKeys();
    const QStringList female = femaleAvatarKeys();
    const QStringList all = allAvatarKeys();
    QCOMPARE(male.size(), 70);
    QCOMPARE(female.size(), 70);
    QCOMPARE(male.first(), QStringLiteral("male/01.gif"));
    // Indexes 8 and 9 straddle the point where the zero padding ends: number n sits at index n - 1
    // and always has two digits.
    QCOMPARE(male.at(8), QStringLiteral("male/09.gif"));
    QCOMPARE(male.at(9), QStringLiteral("male/10.gif"));
    QCOMPARE(male.last(), QStringLiteral("male/70.gif"));
    QCOMPARE(female.first(), QStringLiteral("female/01.gif"));
    QCOMPARE(female.last(), QStringLiteral("female/70.gif"));
    QCOMPARE(all.size(), 140);
    QCOMPARE(all.at(0), QStringLiteral("male/01.gif"));
    QCOMPARE(all.at(69), QStringLiteral("male/70.gif"));
    QCOMPARE(all.at(70), QStringLiteral("female/01.gif"));
    QCOMPARE(all.at(139), QStringLiteral("female/70.gif"));
    QCOMPARE(all, male + female);
    // A set drops duplicates, so 140 entries left means every key is unique.
    QCOMPARE(QSet<QString>(all.cbegin(), all.cend()).size(), 140);
}

void TestAvatars::defaultKey_data()
{
    QTest::addColumn<QString>("seed");
    QTest::newRow("visitor name") << QStringLiteral("访客8823");
    QTest::newRow("session id") << QStringLiteral("1042");
    QTest::newRow("latin name") << QStringLiteral("Alice");
    QTest::newRow("one space") << QStringLiteral(" ");
}

void TestAvatars::defaultKey()
{
    QFETCH(QString, seed);
    const QString key = defaultAvatarKey(seed);
    // The same seed must give the same key each time, or an avatar would change between two
    // drawings.
    QCOMPARE(defaultAvatarKey(seed), key);
    // Qt's string hash with seed 0, read unsigned, picks the index.
    QCOMPARE(key, allAvatarKeys().at(int(uint(qHash(seed, 0)) % 140u)));
}

void TestAvatars::drawnWithRoundedCorners()
{
    const QPixmap pm = avatarPixmap(QStringLiteral("female/12.gif"), 40);
    QCOMPARE(pm.size(), QSize(40, 40));
    // Radius 10: the arcs meet the straight edges exactly 10 pixels from each corner, and cut the
    // diagonal between (2,2) and (3,3).
    const QPoint corners[] = {{0, 0}, {39, 0}, {0, 39}, {39, 39}};
    for (const QPoint &c : corners)
        QCOMPARE(alphaAt(pm, c.x(), c.y()), 0);
    // Pixel 9 is the last one the arc touches; on the far sides it is mirrored to 39 - 9 = 30.
    QVERIFY(alphaAt(pm, 9, 0) < 255 && alphaAt(pm, 0, 9) < 255 && alphaAt(pm, 30, 39) < 255);
    // Partly covered, not empty: the corner must be antialiased and not cut with a hard mask.
    QVERIFY(alphaAt(pm, 9, 0) > 0);
    QCOMPARE(alphaAt(pm, 10, 0), 255);
    QCOMPARE(alphaAt(pm, 0, 10), 255);
    QCOMPARE(alphaAt(pm, 29, 39), 255);
    // With radius 10 the arc crosses the diagonal at 10 - 10/√2, about 2.93. Pixel (2,2) is thus
    // almost wholly outside and (3,3) inside; 37 and 36 are their mirrors from the opposite
    // corner.
    QVERIFY(alphaAt(pm, 2, 2) < 32 && alphaAt(pm, 37, 37) < 32);
    QVERIFY(alphaAt(pm, 3, 3) > 224 && alphaAt(pm, 36, 36) > 224);
    QCOMPARE(alphaAt(pm, 20, 20), 255);
    // The picture itself is there, not the fallback grey.
    const QImage img = pm.toImage();
    // One differing pixel is enough. The range 5 to 34 stays inside the arcs, so a blended corner
    // pixel cannot pass for picture content.
    bool sawOtherColour = false;
    for (int y = 5; y < 35 && !sawOtherColour; ++y)
        for (int x = 5; x < 35 && !sawOtherColour; ++x)
            sawOtherColour = QColor(img.pixel(x, y)) != QColor(0xc9, 0xcd, 0xd4);
    QVERIFY(sawOtherColour);
}

void TestAvatars::missingPictureIsGreySquare()
{
    // One past the last male key, so there is no picture to draw.
    const QPixmap pm = avatarPixmap(QStringLiteral("male/71.gif"), 42);
    QCOMPARE(pm.size(), QSize(42, 42));
    const QImage img = pm.toImage().convertToFormat(QImage::Format_ARGB32);
    QCOMPARE(QColor(img.pixel(21, 21)), QColor(0xc9, 0xcd, 0xd4));
    // The grey must reach the edges: (11,0) is the first straight pixel on top, and (41,30) the
    // last one on the right, since 41 - 11 = 30.
    QCOMPARE(QColor(img.pixel(11, 0)), QColor(0xc9, 0xcd, 0xd4));
    QCOMPARE(QColor(img.pixel(41, 30)), QColor(0xc9, 0xcd, 0xd4));
    QCOMPARE(qAlpha(img.pixel(0, 0)), 0);
    QCOMPARE(qAlpha(img.pixel(41, 41)), 0);
    // Radius 11 at this size: the arc meets the edge 11 pixels from the corner.
    QVERIFY(qAlpha(img.pixel(10, 0)) < 255);
    QCOMPARE(qAlpha(img.pixel(11, 0)), 255);
    // The arc crosses the diagonal at 11 - 11/√2, about 3.22, so this pixel lies wholly outside
    // and must be fully clear, where size 40 still allows a trace.
    QCOMPARE(qAlpha(img.pixel(2, 2)), 0);
    // An empty key takes the same fallback as an unknown one.
    QCOMPARE(avatarPixmap(QString(), 42).toImage().convertToFormat(QImage::Format_ARGB32).pixel(21, 21),
             img.pixel(21, 21));
}

void TestAvatars::cacheKeepsPictures()
{
    const QPixmap first = avatarPixmap(QStringLiteral("male/33.gif"), 38);
    const QPixmap again = avatarPixmap(QStringLiteral("male/33.gif"), 38);
    // The same pixmap data, not an equal one drawn afresh.
    QCOMPARE(again.cacheKey(), first.cacheKey());
    // The size has to be part of the cache lookup, or this call would get the 38 pixel picture
    // back.
    const QPixmap bigger = avatarPixmap(QStringLiteral("male/33.gif"), 48);
    QVERIFY(bigger.cacheKey() != first.cacheKey());
    QCOMPARE(bigger.size(), QSize(48, 48));
    // The grey fallback is cached as well, so an unknown key is not drawn again on each request.
    const QPixmap missing = avatarPixmap(QStringLiteral("nobody.gif"), 38);
    QCOMPARE(avatarPixmap(QStringLiteral("nobody.gif"), 38).cacheKey(), missing.cacheKey());
}

// The index is the position within one column, not in the combined list. The row not built in is
// one past the last female key.
void TestAvatars::pickerChecksCurrentKey_data()
{
    QTest::addColumn<QString>("current");
    QTest::addColumn<QString>("column"); // the prefix of the checked column, empty for none
    QTest::addColumn<int>("index");
    QTest::newRow("third female") << QStringLiteral("female/03.gif") << QStringLiteral("female") << 2;
    QTest::newRow("first male") << QStringLiteral("male/01.gif") << QStringLiteral("male") << 0;
    QTest::newRow("last female") << QStringLiteral("female/70.gif") << QStringLiteral("female") << 69;
    QTest::newRow("not built in") << QStringLiteral("female/71.gif") << QString() << -1;
    QTest::newRow("empty") << QString() << QString() << -1;
}

void TestAvatars::pickerChecksCurrentKey()
{
    QFETCH(QString, current);
    QFETCH(QString, column);
    QFETCH(int, index);
    AvatarPickerDialog dialog(current);
    // The dialog reports the key it was given even when no button matches it.
    QCOMPARE(dialog.currentKey(), current);
    QStringList checked;
    for (QPushButton *b : avatarButtons(dialog)) {
        if (b->isChecked())
            checked << b->property("avatarKey").toString();
    }
    if (column.isEmpty()) {
        QCOMPARE(checked, QStringList());
        return;
    }
    QCOMPARE(checked, QStringList{current});
    // Any button of the column leads to its group, whose buttons() keeps the order in which they
    // were added. The index therefore checks the key order of the column as well as the checked
    // state.
    QPushButton *first = buttonFor(dialog, column + QStringLiteral("/01.gif"));
    QVERIFY(first && first->group());
    // value() yields null for an index out of range, which the next check catches, where at()
    // would assert.
    QPushButton *nth = qobject_cast<QPushButton *>(first->group()->buttons().value(index));
    QVERIFY(nth);
    QVERIFY(nth->isChecked());
}

void TestAvatars::pickerLayout()
{
    AvatarPickerDialog dialog(QStringLiteral("male/01.gif"));
    QCOMPARE(dialog.windowTitle(), QStringLiteral("选择头像"));
    QVERIFY(!(dialog.windowFlags() & Qt::WindowContextHelpButtonHint));
    QCOMPARE(dialog.minimumSize(), QSize(660, 520));
    const QList<QPushButton *> buttons = avatarButtons(dialog);
    QCOMPARE(buttons.size(), 140);
    QPushButton *male = buttonFor(dialog, QStringLiteral("male/01.gif"));
    QPushButton *female = buttonFor(dialog, QStringLiteral("female/01.gif"));
    QVERIFY(male && female);
    // A group per column: an exclusive group unchecks only its own buttons and does not reach the
    // other column.
    QVERIFY(male->group() && female->group() && male->group() != female->group());
    QVERIFY(male->group()->exclusive());
    QCOMPARE(male->group()->buttons().size(), 70);
    // 58 around an icon of 48 leaves 5 pixels on each side. The size is read before the dialog is
    // shown, so it cannot depend on the layout having run.
    QCOMPARE(male->size(), QSize(58, 58));
    QCOMPARE(male->iconSize(), QSize(48, 48));
    QVERIFY(male->text().isEmpty());
    QVERIFY(male->isCheckable());

    // Five a row: the sixth key starts the second row under the first.
    dialog.show();
    // Button positions mean nothing until the layout has run, so every check of them comes after
    // this wait.
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QPushButton *fifth = buttonFor(dialog, QStringLiteral("male/05.gif"));
    QPushButton *sixth = buttonFor(dialog, QStringLiteral("male/06.gif"));
    // x() and y() are relative to the parent, which is enough within one column. Across columns
    // the positions are mapped to the dialog first.
    QCOMPARE(sixth->x(), male->x());
    QVERIFY(sixth->y() > male->y());
    QCOMPARE(fifth->y(), male->y());
    // The male column stands left of the female one.
    QVERIFY(female->mapTo(&dialog, QPoint()).x() > fifth->mapTo(&dialog, QPoint()).x());
    // Both columns whole in view: the last avatar of a row ends inside the dialog, and nothing
    // scrolls sideways.
    QPushButton *lastOfRow = buttonFor(dialog, QStringLiteral("female/05.gif"));
    auto *scroll = dialog.findChild<QScrollArea *>();
    QVERIFY(scroll);
    QVERIFY(!scroll->horizontalScrollBar()->isVisible());
    // Maps the button's right edge into the viewport, the part of the scroll area that is actually
    // seen.
    QVERIFY(lastOfRow->mapTo(scroll->viewport(), QPoint(lastOfRow->width(), 0)).x() <= scroll->viewport()->width());
}

void TestAvatars::clickSelectsAndAccepts()
{
    AvatarPickerDialog dialog(QStringLiteral("male/01.gif"));
    QSignalSpy spy(&dialog, &AvatarPickerDialog::avatarSelected);
    QPushButton *target = buttonFor(dialog, QStringLiteral("female/07.gif"));
    QVERIFY(target);
    // exec() blocks in its own event loop, so the click is queued beforehand and runs once that
    // loop turns. With the button as context, the call is dropped if the button is gone.
    QTimer::singleShot(0, target, [target] { QTest::mouseClick(target, Qt::LeftButton); });
    // Returns only because the click itself accepts the dialog; nothing else here closes it.
    QCOMPARE(dialog.exec(), int(QDialog::Accepted));
    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.at(0).at(0).toString(), QStringLiteral("female/07.gif"));
    QCOMPARE(dialog.currentKey(), QStringLiteral("female/07.gif"));
}

void TestAvatars::closingEmitsNothing()
{
    AvatarPickerDialog dialog(QStringLiteral("male/02.gif"));
    QSignalSpy spy(&dialog, &AvatarPickerDialog::avatarSelected);
    // Closing a visible QDialog goes through reject(), so exec() returns Rejected and the key
    // passed in stays current.
    QTimer::singleShot(0, &dialog, [&dialog] { dialog.close(); });
    QCOMPARE(dialog.exec(), int(QDialog::Rejected));
    QCOMPARE(spy.count(), 0);
    QCOMPARE(dialog.currentKey(), QStringLiteral("male/02.gif"));
}

CS_TEST_MAIN(TestAvatars)
#include "tst_avatars.moc"
