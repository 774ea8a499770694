// korvanesti-site: the reference site of the Korvanesti workbench.
#include "apierror.h"
#include "demo.h"
#include "site.h"
#include "sitedb.h"
#include "siteserver.h"
#include "util.h"

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <httplib.h>
#include <iostream>
#include <map>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// This text and the English one describe the same commands and options. A new option goes into
// both, and into the lists in parseArgs, which refuses names it does not know.
const char *kUsage = R"(用法：
  korvanesti-site serve [--db FILE] [--files DIR] [--listen HOST:PORT] [选项]
      启动站点：访客页面在 "/"，客服接口在 "/plugin.php?id=krvn_kf:api"。
      --listen HOST:PORT   监听地址，默认 127.0.0.1:8765；端口 0 表示任选空闲端口
      --max-upload SIZE    上传文件的大小上限，默认 20M（可写 512K、20M 或字节数，最大 1024G）
      --public-url URL     文件地址的前缀，例如 https://kf.example.com；默认取请求的 Host
      --threads N          运行请求处理的线程数，默认 4（等待中的连接不占线程）
      --request-timeout-ms MS  请求头须在此时间内收完，请求体另加按长度计的时间，默认 10000
      --max-per-address N  同一地址同时打开的连接数上限，默认 16
      --max-connections N  全站同时打开的连接数上限，默认按可用的文件描述符计
      --keep-alive N       每个连接最多处理的请求数，默认 1（见 README）
      --keep-alive-ms MS   连接空闲等待下一个请求的时间，默认 5000
      --start-limit N      同一地址每分钟最多开始的对话数，默认 5，超出回答 HTTP 429
      --send-limit N       同一地址每秒最多发送的消息数，默认 2，超出回答 HTTP 429
      --max-waiting N      同时等待客服的会话数上限，默认 200，超出时告诉访客“客服繁忙，请稍后再试”
      --silent-minutes N   访客开始对话后多久仍未发言就结束该会话，默认 30（发言前不分配客服）
      --typing-ms MS       “对方正在输入…”最长显示多久，默认 5000
      --presence-ms MS     在线客服多久没有请求就不再接新会话，默认 30000
      --poll-wait-max-ms MS  没有新内容的轮询最多挂起多久，默认 20000；0 表示不挂起，每次立即回答
      --max-held N         全站同时挂起的轮询数上限，默认 4000，超出的轮询立即回答
      --watch-stdin        标准输入关闭时退出（供测试与启动脚本使用）
  korvanesti-site add-agent NAME [--nickname N] [--db FILE]
      新建客服，打印一次新的随机密钥（站点只保存它的 SHA-256 摘要）。
  korvanesti-site list-agents [--db FILE]
  korvanesti-site remove-agent NAME [--db FILE]
      删除客服；其未结束的会话重新排队，交给下一位在线客服。
  korvanesti-site demo [--db FILE] [--files DIR] [--key KEY | --key-file FILE]
      在新的数据库里写入演示客服与几段访客对话，打印演示客服的密钥。
      --key-file 从文件的第一行读取密钥，不让它出现在别人可见的命令行上。

--db 默认 korvanesti-site.db，--files 默认 korvanesti-files。
  korvanesti-site --version
      显示版本并退出。
)";

const char *kUsageEnglish = R"(Usage:
  korvanesti-site serve [--db FILE] [--files DIR] [--listen HOST:PORT] [options]
      Runs the site: the visitor page at "/", the agent API at "/plugin.php?id=krvn_kf:api".
      --listen HOST:PORT   address to listen on, default 127.0.0.1:8765; port 0 takes a free port
      --max-upload SIZE    largest file accepted, default 20M (512K, 20M or bytes, at most 1024G)
      --public-url URL     what file addresses start with, e.g. https://kf.example.com;
                           default: the request's Host
      --threads N          threads that run requests, default 4 (a waiting connection holds none)
      --request-timeout-ms MS  time for a request's head, default 10000; its body gets more by length
      --max-per-address N  connections open at once from one address, default 16
      --max-connections N  connections open at once in all, default: by the file descriptors at hand
      --keep-alive N       requests served per connection, default 1 (see the README)
      --keep-alive-ms MS   how long a connection may idle before its next request, default 5000
      --start-limit N      conversations one address may start a minute, default 5; more get HTTP 429
      --send-limit N       messages one address may send a second, default 2; more get HTTP 429
      --max-waiting N      sessions waiting for an agent at once, default 200; more visitors are
                           told to come back later
      --silent-minutes N   a visitor who writes nothing this long after starting is let go, default
                           30 (no agent is assigned before the first message)
      --typing-ms MS       longest time the typing notice shows, default 5000
      --presence-ms MS     how long an online agent without requests still gets new sessions,
                           default 30000
      --poll-wait-max-ms MS  longest a poll with nothing new is held, default 20000; 0 answers
                           every poll at once
      --max-held N         polls held at once in all, default 4000; more are answered at once
      --watch-stdin        stop when standard input closes (for tests and start scripts)
  korvanesti-site add-agent NAME [--nickname N] [--db FILE]
      Creates an agent and prints its new random key once (the site keeps only its SHA-256).
  korvanesti-site list-agents [--db FILE]
  korvanesti-site remove-agent NAME [--db FILE]
      Deletes the agent; its open sessions wait for the next online agent.
  korvanesti-site demo [--db FILE] [--files DIR] [--key KEY | --key-file FILE]
      Fills a new database with the demo agent and a few visitor conversations and prints the
      demo agent's key. --key-file reads the key from the file's first line, off the command
      line that other users can see.
  korvanesti-site --version
      Prints the version and exits.

--db defaults to korvanesti-site.db, --files to korvanesti-files.
)";

// Chinese under a Chinese locale, English under any other; the locale variables in the order
// the C library reads them.
bool chineseLocale()
{
    // The first variable that is set and not empty decides alone: with LC_ALL=en_US.UTF-8 and
    // LANG=zh_CN.UTF-8 the answer is English. An empty LC_ALL is passed over, and with none of the
    // three set the text is English too.
    for (const char *name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char *value = std::getenv(name);
        if (value && *value)
            return std::string(value).rfind("zh", 0) == 0;
    }
    return false;
}

const char *usage()
{
    return chineseLocale() ? kUsage : kUsageEnglish;
}

// The command line taken apart: the first word is the command, options are kept under their full
// name with the dashes, and whatever else remains is positional, in the order given.
struct Args
{
    std::string command;
    std::vector<std::string> positional;
    std::map<std::string, std::string> options;
    bool has(const std::string &name) const { return options.count(name) != 0; }
    std::string get(const std::string &name, const std::string &fallback = {}) const
    {
        const auto it = options.find(name);
        return it == options.end() ? fallback : it->second;
    }
};

// Fills args, or returns false when there is no command, an unknown option or an option without
// its value; main then prints the usage. The lists hold the options of every command together, so
// an option that belongs to another command is accepted here and simply not read.
bool parseArgs(int argc, char **argv, Args &args)
{
    static const std::vector<std::string> flags = {"--watch-stdin"};
    static const std::vector<std::string> valued = {"--db",
                                                    "--files",
                                                    "--listen",
                                                    "--max-upload",
                                                    "--public-url",
                                                    "--threads",
                                                    "--keep-alive",
                                                    "--typing-ms",
                                                    "--presence-ms",
                                                    "--nickname",
                                                    "--key",
                                                    "--key-file",
                                                    "--request-timeout-ms",
                                                    "--max-per-address",
                                                    "--max-connections",
                                                    "--keep-alive-ms",
                                                    "--start-limit",
                                                    "--send-limit",
                                                    "--max-waiting",
                                                    "--silent-minutes",
                                                    "--poll-wait-max-ms",
                                                    "--max-held"};
    if (argc < 2)
        return false;
    args.command = argv[1];
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (std::find(flags.begin(), flags.end(), a) != flags.end()) {
            // The text "1" is only a filler, as flags are asked for with has().
            args.options[a] = "1";
        } else if (std::find(valued.begin(), valued.end(), a) != valued.end()) {
            if (i + 1 >= argc) {
                std::cerr << "korvanesti-site: " << a << " 需要一个值\n";
                return false;
            }
            // The next word is taken as the value whatever it looks like, even when it starts with
            // dashes. An option given twice keeps its last value.
            args.options[a] = argv[++i];
        } else if (a.rfind("--", 0) == 0) {
            std::cerr << "korvanesti-site: 未知选项 " << a << "\n";
            return false;
        } else {
            args.positional.push_back(a);
        }
    }
    return true;
}

// Splits HOST:PORT and returns false when either half is unusable. The host may already have been
// overwritten by then, so a caller must not use the results after a false.
bool parseListen(const std::string &text, std::string &host, int &port)
{
    // The last colon separates the port, because an IPv6 host has colons of its own: "[::1]:8765"
    // gives "[::1]", and the brackets come off below.
    const auto colon = text.rfind(':');
    if (colon == std::string::npos)
        return false;
    host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    try {
        std::size_t used = 0;
        port = std::stoi(text.substr(colon + 1), &used);
        // stoi stops at the first character that is not a digit, so "8765x" would pass as 8765; it
        // used 4 of 5 characters and is refused here. An empty or far too large number makes stoi
        // throw instead.
        if (used != text.size() - colon - 1)
            return false;
    } catch (const std::exception &) {
        return false;
    }
    return !host.empty() && port >= 0 && port <= 65535;
}

// Only decides whether serve prints its notice about listening beyond this machine.
bool isLoopback(const std::string &host)
{
    return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

// The option's value, or the fallback when it was not given. The value goes through the same
// parser as sizes. Anything outside 1 to 1000000000 throws, which main turns into a message and
// exit code 1; the upper bound keeps the cast to int from overflowing.
int positiveOption(const Args &args, const std::string &name, int fallback)
{
    if (!args.has(name))
        return fallback;
    const long long v = site::parseSize(args.get(name));
    if (v <= 0 || v > 1000000000)
        throw std::runtime_error(name + " 需要一个正整数");
    return static_cast<int>(v);
}

// As many connections as the descriptors allow, less a margin for the database and files; the
// soft limit is raised to the hard one first.
int defaultMaxConnections()
{
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0)
        return 1000;
    if (files.rlim_cur < files.rlim_max) {
        // A process may raise its soft limit up to the hard one without privileges. The limit is
        // read again afterwards, so if the system refuses, the count still rests on the value
        // really in force.
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
        ::getrlimit(RLIMIT_NOFILE, &files);
    }
    // 1024 descriptors give 924 connections. At 164 and below the result stays at 64, which also
    // keeps the unsigned subtraction from wrapping round; the next line caps it at 100000, so an
    // unlimited value fits an int.
    const rlim_t usable = files.rlim_cur > 164 ? files.rlim_cur - 100 : 64;
    return static_cast<int>(std::min<rlim_t>(usable, 100000));
}

// Visitors' messages and files are the site's alone: the folder of files and what an older run left
// in it (before the umask below) are narrowed to the site's user. Links are left alone.
void narrowFilesDir(const std::string &dir)
{
    namespace fs = std::filesystem;
    // Errors are collected here instead of thrown, so a file of another user that cannot be
    // changed does not keep the site from starting.
    std::error_code error;
    fs::permissions(dir, fs::perms::owner_all, error);
    for (fs::recursive_directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
        // Changing permissions through a link would change its target, which may lie outside this
        // folder. The iterator does not descend into linked folders by default either.
        if (it->is_symlink(error))
            continue;
        const bool folder = it->is_directory(error);
        // Folders need the execute bit to be entered, so they become 0700 and plain files 0600.
        fs::permissions(it->path(), folder ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write,
                        error);
    }
}

// Runs the site until it is told to stop. Options are read first, so that a bad one ends the
// command before any folder, database or socket is touched. Then come the files folder and the
// database, the signal mask, the bound socket, the handlers, the threads that can stop the server,
// and last run(), which holds this thread. Returns 2 for a malformed --listen or --max-upload and
// 1 when the address cannot be bound.
int serve(const Args &args)
{
    std::string host;
    int port = 0;
    if (!parseListen(args.get("--listen", "127.0.0.1:8765"), host, port)) {
        std::cerr << "korvanesti-site: --listen 应写成 HOST:PORT，例如 127.0.0.1:8765\n";
        return 2;
    }
    site::SiteOptions options;
    options.filesDir = args.get("--files", "korvanesti-files");
    options.publicUrl = args.get("--public-url");
    // With the trailing slashes gone, a path that starts with "/" can be appended without doubling
    // it.
    while (!options.publicUrl.empty() && options.publicUrl.back() == '/')
        options.publicUrl.pop_back();
    if (args.has("--max-upload")) {
        // Four times the limit is still read to give the sender its refusal; that has to fit too.
        const long long ceiling = 1024LL << 30;
        options.maxUpload = site::parseSize(args.get("--max-upload"));
        if (options.maxUpload <= 0 || options.maxUpload > ceiling) {
            std::cerr << "korvanesti-site: --max-upload 应为大小，例如 20M，最大 1024G\n";
            return 2;
        }
    }
    // For these options the fallback is the value SiteOptions already holds, so leaving one out
    // changes nothing.
    options.startsPerMinute = positiveOption(args, "--start-limit", options.startsPerMinute);
    options.sendsPerSecond = positiveOption(args, "--send-limit", options.sendsPerSecond);
    options.maxWaiting = positiveOption(args, "--max-waiting", options.maxWaiting);
    options.silentSessionMinutes = positiveOption(args, "--silent-minutes", options.silentSessionMinutes);
    // Zero has a meaning of its own here, answering polls at once, but positiveOption refuses it,
    // so the exact text "0" is taken out first.
    if (args.get("--poll-wait-max-ms") == "0")
        options.pollWaitMaxMs = 0;
    else
        options.pollWaitMaxMs = positiveOption(args, "--poll-wait-max-ms", options.pollWaitMaxMs);
    site::SiteTimings timings;
    timings.typing = std::chrono::milliseconds(positiveOption(args, "--typing-ms", 5000));
    timings.presence = std::chrono::milliseconds(positiveOption(args, "--presence-ms", 30000));
    // Waiting connections hold no thread; these only run handlers, which mostly wait for the
    // database's lock.
    const int threads = positiveOption(args, "--threads", 4);
    site::ConnectionLimits limits;
    limits.requestDeadline = std::chrono::milliseconds(positiveOption(args, "--request-timeout-ms", 10000));
    limits.perAddress = positiveOption(args, "--max-per-address", 16);
    // defaultMaxConnections() is an argument and so runs even when --max-connections is given; the
    // soft descriptor limit is raised in both cases.
    limits.total = positiveOption(args, "--max-connections", defaultMaxConnections());
    limits.keepAliveRequests = positiveOption(args, "--keep-alive", 1);
    limits.keepAliveIdle = std::chrono::milliseconds(positiveOption(args, "--keep-alive-ms", 5000));
    limits.maxParked = positiveOption(args, "--max-held", limits.maxParked);

    // Created before narrowFilesDir, which would find nothing to narrow on a first run. An
    // existing folder is no error.
    std::filesystem::create_directories(options.filesDir);
    narrowFilesDir(options.filesDir);
    site::SiteDb db(args.get("--db", "korvanesti-site.db"), timings);

    // Signals are taken by one thread that stops the server; the worker threads never see them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    // A thread inherits the signal mask of the one that starts it, so this has to come before the
    // threads below. In a thread that left SIGTERM unblocked, the signal would take its default
    // action and end the process without server.stop().
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // Writing to a connection the other side has closed then fails with an error instead of
    // killing the whole process.
    std::signal(SIGPIPE, SIG_IGN);

    site::SiteServer server(limits);
    server.set_keep_alive_max_count(static_cast<std::size_t>(limits.keepAliveRequests));
    // This setting counts whole seconds: 5000 ms becomes 5, while 500 ms would become 0 and is
    // raised to 1.
    server.set_keep_alive_timeout(std::max<time_t>(1, static_cast<time_t>(limits.keepAliveIdle.count() / 1000)));
    // An upload limit of 20 MiB lets 80 MiB be read; one of 10 MiB gets the floor of 64 MiB, not
    // 40.
    server.set_payload_max_length(static_cast<std::size_t>(std::max<long long>(options.maxUpload * 4, 64LL << 20)));

    // Binding comes before the Site is built because port 0 lets the system choose: only the
    // returned number is the real port, and fallbackHost, copied into the addresses printed below,
    // needs it.
    const int bound = server.bindAndListen(host, port);
    if (bound < 0) {
        std::cerr << "korvanesti-site: 无法监听 " << host << ":" << port << "（端口被占用或地址无效）\n";
        return 1;
    }
    // An IPv6 host lost its brackets in parseListen and gets them back here, since in a URL its
    // colons would run into the port.
    const std::string hostPart = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    options.fallbackHost = hostPart + ":" + std::to_string(bound);
    site::Site site(db, options);
    site.install(server);

    // sigwait takes the blocked signal as an ordinary return value, so stop() is called from a
    // normal thread and not from a signal handler, where very little may be done.
    std::thread([&server, stopSignals] {
        int sig = 0;
        sigwait(&stopSignals, &sig);
        server.stop();
    }).detach();
    if (args.has("--watch-stdin")) {
        std::thread([&server] {
            char buffer[256];
            // What arrives is thrown away; only the end matters. Both end of input and a read
            // error leave the loop and stop the server.
            while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
            }
            server.stop();
        }).detach();
    }

    if (!isLoopback(host))
        std::cerr << "korvanesti-site: 注意，正在监听非本机地址 " << host << "，其他机器也能访问本站点\n";
    // endl flushes, so a script reading this through a pipe gets the address, with the real port,
    // before run() blocks.
    std::cout << "访客页面：http://" << options.fallbackHost << "/\n"
              << "站点地址（填入工作台设置）：http://" << options.fallbackHost << std::endl;
    server.run(threads);
    return 0;
}

// Takes exactly one name. Blanks around it are trimmed before the check, so a name of blanks alone
// is refused as empty.
int addAgent(const Args &args)
{
    if (args.positional.size() != 1) {
        std::cerr << usage();
        return 2;
    }
    const std::string name = site::trim(args.positional[0]);
    if (name.empty() || !site::isValidUtf8(name)) {
        std::cerr << "korvanesti-site: 客服名称不能为空\n";
        return 2;
    }
    site::SiteDb db(args.get("--db", "korvanesti-site.db"));
    const std::string key = db.addAgent(name, args.get("--nickname"));
    // The notice goes to stderr and the key alone to stdout, so a script can capture the key
    // without the words around it.
    std::cerr << "已新建客服 " << name << "。密钥只显示这一次，请交给该客服填入工作台设置：\n";
    std::cout << key << std::endl;
    return 0;
}

int listAgents(const Args &args)
{
    site::SiteDb db(args.get("--db", "korvanesti-site.db"));
    const auto agents = db.listAgents();
    if (agents.empty()) {
        std::cerr << "还没有客服；用 add-agent NAME 新建。\n";
        return 0;
    }
    // Indexed by the work status, 1 to 3. Any other number is shown as "?" through entry 0 and so
    // cannot read past the table.
    static const char *status[] = {"?", "在线", "忙碌", "离开"};
    std::cout << "名称\t昵称\t状态\t未结束会话\n";
    for (const auto &a : agents)
        std::cout << a.name << '\t' << a.nickname << '\t'
                  << status[a.workStatus >= 1 && a.workStatus <= 3 ? a.workStatus : 0] << '\t' << a.openSessions
                  << '\n';
    return 0;
}

int removeAgent(const Args &args)
{
    if (args.positional.size() != 1) {
        std::cerr << usage();
        return 2;
    }
    site::SiteDb db(args.get("--db", "korvanesti-site.db"));
    // False means there was no agent of that name; it gives exit code 1, while a wrong number of
    // names gives 2 and the usage.
    if (!db.removeAgent(args.positional[0])) {
        std::cerr << "korvanesti-site: 没有名为 " << args.positional[0] << " 的客服\n";
        return 1;
    }
    std::cerr << "已删除客服 " << args.positional[0] << "\n";
    return 0;
}

// The first line of the file, without its line end and trailing blanks.
std::string readKeyFile(const std::string &path)
{
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line))
        throw std::runtime_error("无法读取密钥文件 " + path);
    // This also drops the "\r" that getline leaves on a file with Windows line ends. The cast is
    // needed because isspace is undefined for negative values, which a plain char may hold.
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back())))
        line.pop_back();
    if (line.empty())
        throw std::runtime_error("密钥文件 " + path + " 是空的");
    return line;
}

// Prepares the same folder and database as serve does by default, then leaves the filling to
// fillDemo. The folder has to exist by then, as the picture is written into it.
int demo(const Args &args)
{
    if (args.has("--key") && args.has("--key-file"))
        throw std::runtime_error("--key 与 --key-file 只能给一个");
    // Without either option this is empty, and fillDemo then has a new key made. The key is read
    // before anything is created, so an unreadable key file leaves nothing behind.
    const std::string key = args.has("--key-file") ? readKeyFile(args.get("--key-file")) : args.get("--key");
    const std::string filesDir = args.get("--files", "korvanesti-files");
    std::filesystem::create_directories(filesDir);
    narrowFilesDir(filesDir);
    site::SiteDb db(args.get("--db", "korvanesti-site.db"));
    const std::string agentKey = site::fillDemo(db, filesDir, key);
    std::cerr << "已写入演示数据：客服 demo（小柯）与三段访客对话。演示客服的密钥：\n";
    std::cout << agentKey << std::endl;
    return 0;
}

} // namespace

// Exit codes: 0 for success, 1 when a command failed and 2 when the command line was wrong.
int main(int argc, char **argv)
{
    // Answered before parsing, since parseArgs would take "--version" for the command and it would
    // end in the usage text below.
    if (argc == 2 && (std::string(argv[1]) == "--version" || std::string(argv[1]) == "-v")) {
        std::cout << "korvanesti-site " << SITE_VERSION << std::endl;
        return 0;
    }
    Args args;
    if (!parseArgs(argc, argv, args)) {
        std::cerr << usage();
        return 2;
    }
    // The database, its -wal and -shm, the files and the uploads are made for the site's user only.
    ::umask(077);
    // The commands report trouble by throwing; it ends here as one line on stderr and exit code 1.
    try {
        if (args.command == "serve")
            return serve(args);
        if (args.command == "add-agent")
            return addAgent(args);
        if (args.command == "list-agents")
            return listAgents(args);
        if (args.command == "remove-agent")
            return removeAgent(args);
        if (args.command == "demo")
            return demo(args);
        if (args.command == "--help" || args.command == "-h" || args.command == "help") {
            // Help that was asked for goes to stdout with code 0, while the usage shown after a
            // mistake goes to stderr.
            std::cout << usage();
            return 0;
        }
    } catch (const site::ApiError &e) {
        std::cerr << "korvanesti-site: " << e.what() << "\n";
        return 1;
    } catch (const std::exception &e) {
        std::cerr << "korvanesti-site: " << e.what() << "\n";
        return 1;
    }
    // Reached only when the first word matches none of the commands.
    std::cerr << usage();
    return 2;
}
