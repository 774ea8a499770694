/*
 * Fills a new database with one agent and three conversations in different states: one with a
 * picture, one that ends on an open question and one with a single unanswered line. Each
 * conversation is started, assigned to the agent and then given its messages, oldest first. The
 * picture is drawn pixel by pixel in memory, encoded as PNG and written to the files folder.
 */
#include "demo.h"

#include "png.h"
#include "sitedb.h"
#include "util.h"

#include <cmath>
#include <fstream>
#include <stdexcept>

namespace site {

std::string demoPicture()
{
    const int w = 240, h = 160;
    std::vector<unsigned char> rgb(static_cast<std::size_t>(w) * h * 3);
    auto set = [&](int x, int y, int r, int g, int b) {
        // Rows follow one another, three bytes a pixel: x = 2, y = 1 starts at (240 + 2) * 3 =
        // 726. There is no range check, so callers stay within 240 by 160.
        const std::size_t i = (static_cast<std::size_t>(y) * w + x) * 3;
        rgb[i] = static_cast<unsigned char>(r);
        rgb[i + 1] = static_cast<unsigned char>(g);
        rgb[i + 2] = static_cast<unsigned char>(b);
    };
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const double t = double(y) / h;
            set(x, y, int(236 - 26 * t), int(244 - 18 * t), int(251 - 11 * t));
            // The headband: the upper half of a ring.
            const double d = std::hypot(x - 120.0, y - 100.0);
            // The ring is centred on (120, 100), so at x = 120 it covers rows 28 to 38.
            if (y <= 100 && d >= 62 && d <= 72)
                set(x, y, 58, 62, 74);
            // Two ear cups as ellipses; the left one is the faulty side, drawn paler.
            const double left = std::pow((x - 58.0) / 16, 2) + std::pow((y - 112.0) / 26, 2);
            const double right = std::pow((x - 182.0) / 16, 2) + std::pow((y - 112.0) / 26, 2);
            if (left <= 1)
                set(x, y, 150, 156, 170);
            if (right <= 1)
                set(x, y, 46, 50, 62);
            // The same ellipse at about 0.59 of its size, the square root of 0.35. It has to come
            // after the dark cup, which would otherwise paint over it.
            if (right <= 0.35)
                set(x, y, 7, 193, 96);
        }
    }
    return encodePng(w, h, rgb);
}

std::string fillDemo(SiteDb &db, const std::string &filesDir, const std::string &key)
{
    // Checked before the first write, so a database in use is left as it was.
    if (!db.isEmpty())
        throw std::runtime_error("数据库里已经有数据；演示数据只写进新的数据库");
    const std::string agentKey = db.addAgent("demo", "小柯", key);
    db.configureAgent("demo", "female/05.gif", 1, "您好，我是客服小柯，请问有什么可以帮您？");

    // Message times are counted back from this one moment in seconds: now - 3000 is fifty minutes
    // ago.
    const std::int64_t now = nowSeconds();
    const auto zhang = db.startSession("张先生");
    db.assignSession(zhang.id, "demo");
    db.setVisitorContext(zhang.id, {"3b9f1c7e2d5a48e0b6c4a1f8e9d2c7b5", "https://shop.example.com/item/5120",
                                    "蓝牙降噪耳机 Pro - 优品生活馆", "https://shop.example.com/orders",
                                    "Safari 17 · iOS 17", "zh-CN", "390x844", "Asia/Shanghai"});
    db.addMessageAt(zhang.id, "visitor", "text", "你好，我上周买的耳机左边没有声音了[难过]", 0, now - 3000);
    db.addMessageAt(zhang.id, "agent", "text", "您好张先生，很抱歉给您带来不便。方便发一张耳机的照片吗？", 0,
                    now - 2940);
    const std::string picture = demoPicture();
    const FileRow photo =
        db.addFile(zhang.id, "visitor", "耳机照片.png", static_cast<std::int64_t>(picture.size()), "image/png");
    {
        // The file on disk is named after its row id, so the row is added first and the message
        // that refers to it last.
        std::ofstream out(filesDir + "/" + std::to_string(photo.id), std::ios::binary);
        out.write(picture.data(), static_cast<std::streamsize>(picture.size()));
        if (!out)
            throw std::runtime_error("无法写入文件目录 " + filesDir);
    }
    db.addMessageAt(zhang.id, "visitor", "image", photo.name, photo.id, now - 2880);
    db.addMessageAt(zhang.id, "agent", "text", "收到照片了。我们给您换一副新的，今天就发出[微笑]", 0, now - 2820);
    db.addMessageAt(zhang.id, "visitor", "text", "太好了，谢谢！[鼓掌]", 0, now - 2800);

    const auto li = db.startSession("李女士");
    db.assignSession(li.id, "demo");
    db.setVisitorContext(li.id,
                         {"8a2e6d4c1b9f47a3e5c0d7b2f1a8e6c4", "https://shop.example.com/help/delivery",
                          "配送说明 - 优品生活馆", "", "Edge 120 · Windows 10", "zh-CN", "1536x864", "Asia/Shanghai"});
    db.addMessageAt(li.id, "visitor", "text", "请问周末可以送货吗？", 0, now - 1500);
    db.addMessageAt(li.id, "agent", "text", "可以的，周六周日都送，下午六点前下单当天发货。", 0, now - 1440);
    db.addMessageAt(li.id, "visitor", "text", "好的，那我现在下单。\n收货地址要写到门牌号吗？", 0, now - 600);

    const auto wang = db.startSession("王同学");
    db.assignSession(wang.id, "demo");
    db.addMessageAt(wang.id, "visitor", "text", "有学生优惠吗[疑问]", 0, now - 120);
    return agentKey;
}

} // namespace site
