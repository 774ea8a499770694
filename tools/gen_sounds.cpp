// Synthesises the five notification sounds into <resources folder>/sounds.
// Usage: cs_gen_sounds <resources folder>
//
// Every sound is 44.1 kHz mono 16-bit PCM, between 0.6 s and 1.6 s long, so that the files stay
// between 52964 and 141164 bytes. Nothing is sampled; all of it is additive synthesis.
#include <QDir>
#include <QFile>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace {

constexpr int kRate = 44100;
constexpr double kPi = 3.14159265358979323846;

struct Partial
{
    double ratio; // of the note's frequency
    double level; // relative to the first partial
    double decay; // time constant in seconds
};

class Track
{
public:
    explicit Track(double seconds)
        : m_samples(size_t(std::lround(seconds * kRate)), 0.0)
    {}

    // One struck note: a few partials that die away exponentially, after a short rise that keeps
    // the start from clicking.
    void strike(double at, double freq, double level, const std::vector<Partial> &partials, double attack = 0.003)
    {
        const size_t first = size_t(std::lround(at * kRate));
        for (size_t n = first; n < m_samples.size(); ++n) {
            const double t = double(n - first) / kRate;
            const double rise = t < attack ? std::sin(0.5 * kPi * t / attack) : 1.0;
            double v = 0;
            for (const Partial &p : partials) {
                const double f = freq * p.ratio;
                if (f >= kRate / 2.0)
                    continue;
                v += p.level * std::exp(-t / p.decay) * std::sin(2 * kPi * f * t);
            }
            m_samples[n] += level * rise * v;
        }
    }

    // Scales to the given peak and fades the last milliseconds to silence.
    void finish(double peak, double fadeSeconds = 0.04)
    {
        double max = 0;
        for (double s : m_samples)
            max = std::max(max, std::abs(s));
        const size_t fade = size_t(fadeSeconds * kRate);
        for (size_t n = 0; n < m_samples.size(); ++n) {
            double g = max > 0 ? peak / max : 0;
            const size_t left = m_samples.size() - n;
            if (left < fade)
                g *= double(left) / double(fade);
            m_samples[n] *= g;
        }
    }

    QByteArray wav() const
    {
        QByteArray out;
        auto u32 = [&out](quint32 v) {
            for (int i = 0; i < 4; ++i)
                out.append(char((v >> (8 * i)) & 0xff));
        };
        auto u16 = [&out](quint16 v) {
            out.append(char(v & 0xff));
            out.append(char(v >> 8));
        };
        const quint32 dataBytes = quint32(m_samples.size() * 2);
        out.append("RIFF", 4);
        u32(36 + dataBytes);
        out.append("WAVEfmt ", 8);
        u32(16);
        u16(1); // PCM
        u16(1); // mono
        u32(kRate);
        u32(kRate * 2);
        u16(2);
        u16(16);
        out.append("data", 4);
        u32(dataBytes);
        for (double s : m_samples) {
            const long v = std::lround(std::clamp(s, -1.0, 1.0) * 32767.0);
            u16(quint16(qint16(v)));
        }
        return out;
    }

private:
    std::vector<double> m_samples;
};

// A bright, glassy tone: mostly the fundamental with a quick metallic shimmer on top.
const std::vector<Partial> kGlass = {{1.0, 1.0, 0.42}, {2.0, 0.22, 0.16}, {3.0, 0.07, 0.08}, {4.2, 0.04, 0.05}};
// The partials of a small church-like bell (minor third, fifth, nominal) give the "two-tone" colour.
const std::vector<Partial> kBell = {{1.0, 1.0, 0.55}, {2.0, 0.45, 0.35}, {2.4, 0.25, 0.3},
                                    {3.0, 0.18, 0.2}, {4.07, 0.1, 0.12}, {5.43, 0.06, 0.08}};
// Soft, nearly pure: a sine with a touch of octave.
const std::vector<Partial> kSoft = {{1.0, 1.0, 0.7}, {2.0, 0.12, 0.3}};
// Short and woody, like a marimba bar.
const std::vector<Partial> kWood = {{1.0, 1.0, 0.11}, {4.0, 0.18, 0.03}, {10.0, 0.05, 0.012}};

double note(int midi)
{
    return 440.0 * std::pow(2.0, (midi - 69) / 12.0);
}

Track ding()
{
    // A doorbell's falling major third, high and crisp: E6 then C6.
    Track t(1.4);
    t.strike(0.0, note(88), 1.0, kGlass);
    t.strike(0.32, note(84), 1.0, kGlass);
    t.finish(0.6);
    return t;
}

Track chime()
{
    // C major chord rolled upward, with slow swells so that nothing pings.
    Track t(1.5);
    const int chord[] = {72, 76, 79, 84};
    for (int i = 0; i < 4; ++i)
        t.strike(0.05 * i, note(chord[i]), 0.8 - 0.1 * i, kSoft, 0.03);
    t.finish(0.55, 0.12);
    return t;
}

Track bell()
{
    // Two bell pitches a fourth apart, struck high-low-high-low.
    Track t(1.5);
    const double at[] = {0.0, 0.2, 0.4, 0.6};
    for (int i = 0; i < 4; ++i)
        t.strike(at[i], note(i % 2 ? 76 : 81), 1.0, kBell);
    t.finish(0.6);
    return t;
}

Track triple()
{
    // Three quick identical taps, urgent but not harsh.
    Track t(0.75);
    for (int i = 0; i < 3; ++i)
        t.strike(0.11 * i, note(86), 1.0, kWood, 0.002);
    t.finish(0.62, 0.03);
    return t;
}

Track notify()
{
    // The familiar rising two-note cue: G5 then C6.
    Track t(1.0);
    t.strike(0.0, note(79), 0.8, kGlass);
    t.strike(0.13, note(84), 1.0, kGlass);
    t.finish(0.6);
    return t;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <resources folder>\n", argv[0]);
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]) + QStringLiteral("/sounds");
    QDir().mkpath(folder);
    const struct
    {
        const char *name;
        Track (*make)();
    } sounds[] = {
        {"ding.wav", ding}, {"chime.wav", chime}, {"bell.wav", bell}, {"triple.wav", triple}, {"notify.wav", notify}};
    for (const auto &s : sounds) {
        QFile f(folder + QLatin1Char('/') + QLatin1String(s.name));
        const QByteArray bytes = s.make().wav();
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size()) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(f.fileName()));
            return 1;
        }
        std::printf("%s: %d bytes\n", s.name, int(bytes.size()));
    }
    return 0;
}
