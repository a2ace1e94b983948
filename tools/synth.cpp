// tools/synth.cpp — oscillators, envelopes, filters, drums and the WAV writer of the asset synthesiser.
#include "synth.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

constexpr double kTwoPi = 6.283185307179586;
// Shared generator state: reset_random sets it and next_random advances it, and every noise draw
// (Noise wave, drums, hiss, effects) consumes from it, so the bytes produced depend on the order
// in which tracks and notes are made.
uint32_t random_state = 0x9E3779B9u;

// Removes the aliasing step of a naive saw/pulse edge (polyBLEP).
double poly_blep(double t, double dt) {
    // The correction runs from -1 up to 0 over the one sample after the wrap (t=0 gives -1, t=dt
    // gives 0) and from 0 up to 1 over the sample before it. A non-positive step returns 0, so
    // nothing divides by it.
    if (dt <= 0.0) return 0.0;
    if (t < dt) {
        t /= dt;
        return t + t - t * t - 1.0;
    }
    if (t > 1.0 - dt) {
        t = (t - 1.0) / dt;
        return t * t + t + t + 1.0;
    }
    return 0.0;
}

// The rising edge is at phase 0 and the falling edge at duty, so the second correction is shifted
// to put that edge at 0 and is subtracted. For duty 0.25 the raw mean is 2*0.25-1 = -0.5, so the
// output swings between 1.5 and -0.5.
double pulse(double phase, double dt, double duty) {
    double v = phase < duty ? 1.0 : -1.0;
    v += poly_blep(phase, dt);
    v -= poly_blep(std::fmod(phase + 1.0 - duty, 1.0), dt);
    return v - (2.0 * duty - 1.0);  // a narrow pulse sits off centre: remove its DC offset
}

// Phase is in [0, 1) and dt is only used by the edge corrections. Triangle gives -1 at phase 0 and
// 1 at 0.5. Noise ignores the phase and draws from the shared generator.
double oscillator(Wave wave, double phase, double dt) {
    switch (wave) {
        case Wave::Sine: return std::sin(kTwoPi * phase);
        case Wave::Triangle: return 1.0 - 4.0 * std::fabs(phase - 0.5);
        case Wave::Saw: return 2.0 * phase - 1.0 - poly_blep(phase, dt);
        case Wave::Square: return pulse(phase, dt, 0.5);
        case Wave::Pulse25: return pulse(phase, dt, 0.25);
        case Wave::Pulse12: return pulse(phase, dt, 0.125);
        case Wave::Noise: return random_bipolar();
    }
    return 0.0;
}

// t is seconds since the note began and length is the held time. Example: attack 0.004, decay
// 0.05, sustain 0.8 at t=0.029 gives 1-0.2*0.5 = 0.9. After length, the level reached then falls
// quadratically: halfway through the release it is a quarter.
double envelope_at(const Envelope& env, double t, double length) {
    auto held = [&env](double u) {
        if (u < env.attack) return u / env.attack;
        u -= env.attack;
        if (u < env.decay) return 1.0 - (1.0 - env.sustain) * (u / env.decay);
        return env.sustain;
    };
    if (t < length) return held(t);
    const double level = held(length);
    const double r = (t - length) / env.release;
    return r >= 1.0 ? 0.0 : level * (1.0 - r) * (1.0 - r);
}

// Coefficient for y += a*(x-y). For 1800 Hz at 44100 Hz, a = 1-exp(-0.2565) ≈ 0.226.
double one_pole_coefficient(double cutoff_hz, int rate) {
    return 1.0 - std::exp(-kTwoPi * cutoff_hz / rate);
}

}  // namespace

// [SECTION] Basics

Track make_track(int rate, double seconds, bool loop) {
    Track track;
    track.rate = rate;
    track.loop = loop;
    // The length is rounded to whole samples: 0.03 s at 44100 Hz gives 1323.
    track.samples.assign(static_cast<size_t>(std::llround(seconds * rate)), 0.0);
    return track;
}

double midi_to_hz(double note) { return 440.0 * std::pow(2.0, (note - 69.0) / 12.0); }

// Xorshift from zero stays at zero forever, so a zero seed becomes 1.
void reset_random(uint32_t seed) { random_state = seed ? seed : 1u; }

uint32_t next_random() {
    random_state ^= random_state << 13;
    random_state ^= random_state >> 17;
    random_state ^= random_state << 5;
    return random_state;
}

// Divides by 2^31: 0 maps to -1, and 2^32-1 maps to just under 1.
double random_bipolar() { return next_random() / 2147483648.0 - 1.0; }

void render(Track& track, double start, double length, const std::function<double(double)>& f) {
    const long n_total = static_cast<long>(track.samples.size());
    // An empty track returns here, which also keeps the modulo below from dividing by zero.
    if (n_total == 0) return;
    // Start and length are rounded to samples separately. f gets n/rate, the time since start, not
    // track time.
    const long first = std::lround(start * track.rate);
    const long count = std::lround(length * track.rate);
    for (long n = 0; n < count; ++n) {
        long index = first + n;
        if (track.loop) {
            index %= n_total;
            if (index < 0) index += n_total;
        } else if (index < 0 || index >= n_total) {
            continue;
        }
        // Adds to what is there, so notes and drums mix.
        track.samples[static_cast<size_t>(index)] += f(static_cast<double>(n) / track.rate);
    }
}

// [SECTION] Notes and drums

void add_note(Track& track, const Voice& voice, double start, double length, double freq_hz) {
    const int unison = std::max(1, voice.unison);
    std::vector<double> phases(unison);
    std::vector<double> ratios(unison);
    for (int u = 0; u < unison; ++u) {
        // Spreads the voices from -1 to +1. With unison 3 and 10 cents, the ratios are
        // 2^(-10/1200), 1 and 2^(10/1200), and the start phases are 0, 1/3 and 2/3.
        const double spread = unison == 1 ? 0.0 : (2.0 * u / (unison - 1) - 1.0);
        ratios[u] = std::pow(2.0, spread * voice.detune_cents / 1200.0);
        phases[u] = static_cast<double>(u) / unison;  // fixed offsets keep unison voices from cancelling
    }
    // With no cutoff, a=1 makes the filter pass the unison average straight through.
    const double a = voice.cutoff_hz > 0 ? one_pole_coefficient(voice.cutoff_hz, track.rate) : 1.0;
    double filtered = 0.0;
    const double rate = track.rate;
    // The rendered span includes the release, so the tail is written. pitch_mod receives track
    // time start+t.
    render(track, start, length + voice.env.release, [&](double t) {
        const double mod = voice.pitch_mod ? voice.pitch_mod(start + t) : 1.0;
        double sum = 0.0;
        for (int u = 0; u < unison; ++u) {
            // The step is recomputed every sample so pitch_mod can bend it. floor keeps the phase
            // in [0, 1), as oscillator expects.
            const double dt = freq_hz * ratios[u] * mod / rate;
            sum += oscillator(voice.wave, phases[u], dt);
            phases[u] += dt;
            phases[u] -= std::floor(phases[u]);
        }
        filtered += a * (sum / unison - filtered);
        return filtered * envelope_at(voice.env, t, length) * voice.amp;
    });
}

void add_kick(Track& track, double start, double amp) {
    double phase = 0.0;
    const double rate = track.rate;
    render(track, start, 0.35, [&](double t) {
        // The pitch falls from 125 Hz at t=0 toward 45 Hz. The 2 ms ramp keeps the start from
        // clicking.
        const double freq = 45.0 + 80.0 * std::exp(-t * 30.0);
        phase += freq / rate;
        const double click_in = std::min(1.0, t / 0.002);
        return std::sin(kTwoPi * phase) * std::exp(-t * 9.0) * amp * click_in;
    });
}

void add_snare(Track& track, double start, double amp) {
    double phase = 0.0;
    double low = 0.0;
    const double a = one_pole_coefficient(1800.0, track.rate);
    const double rate = track.rate;
    render(track, start, 0.22, [&](double t) {
        phase += 185.0 / rate;
        const double noise = random_bipolar();
        low += a * (noise - low);
        // Noise minus its 1800 Hz low-passed copy keeps only the part above that cutoff.
        const double band = noise - low;  // drop the rumble, keep the rattle
        const double in = std::min(1.0, t / 0.002);
        return (0.6 * band * std::exp(-t * 18.0) + 0.4 * std::sin(kTwoPi * phase) * std::exp(-t * 25.0)) * amp * in;
    });
}

void add_hat(Track& track, double start, double amp) {
    double low = 0.0;
    const double a = one_pole_coefficient(6000.0, track.rate);
    render(track, start, 0.06, [&](double t) {
        const double noise = random_bipolar();
        low += a * (noise - low);
        const double in = std::min(1.0, t / 0.001);
        // The same high-pass as the snare, at 6000 Hz, dying within 60 ms.
        return (noise - low) * std::exp(-t * 70.0) * amp * in;
    });
}

// [SECTION] Whole-track processing

void low_pass(Track& track, double cutoff_hz) {
    const double a = one_pole_coefficient(cutoff_hz, track.rate);
    auto& s = track.samples;
    if (s.empty()) return;
    double y = 0.0;
    // A loop runs the filter round twice so its state at the seam is the settled one.
    if (track.loop)
        for (double x : s) y += a * (x - y);
    for (double& x : s) {
        y += a * (x - y);
        x = y;
    }
}

void add_echo(Track& track, double delay_s, double feedback, double mix) {
    auto& s = track.samples;
    const long n = static_cast<long>(s.size());
    // At 44100 Hz a 0.25 s delay is 11025 samples.
    const long d = std::lround(delay_s * track.rate);
    if (n == 0 || d <= 0) return;
    std::vector<double> wet(s.size(), 0.0);
    // Each lap feeds on the echoes of the lap before; a loop wraps, so tails continue into its start.
    const int laps = track.loop ? 8 : 1;
    for (int lap = 0; lap < laps; ++lap) {
        for (long i = 0; i < n; ++i) {
            long j = i - d;
            if (j < 0) {
                if (!track.loop) continue;
                j = ((j % n) + n) % n;
            }
            // Ascending i means wet[j] for j<i is already this lap's value, so feedback builds
            // repeats. Wrapped j near the end are only filled on later laps, hence the eight laps
            // for a loop.
            wet[i] = s[j] + feedback * wet[j];
        }
    }
    // The dry samples stay, and mix scales the echo added on top.
    for (long i = 0; i < n; ++i) s[i] += mix * wet[i];
}

void add_hiss(Track& track, double amp, double cutoff_hz) {
    // The noise has the track's length and loop flag, so low_pass filters it circularly when the
    // track loops.
    Track noise = make_track(track.rate, 0.0, track.loop);
    noise.samples.resize(track.samples.size());
    for (double& x : noise.samples) x = random_bipolar();
    low_pass(noise, cutoff_hz);
    // Starting above zero avoids dividing by zero for an empty track, and dividing by the peak
    // makes amp the hiss's largest level.
    double peak = 1e-9;
    for (double x : noise.samples) peak = std::max(peak, std::fabs(x));
    for (size_t i = 0; i < track.samples.size(); ++i) track.samples[i] += amp * noise.samples[i] / peak;
}

void normalise(Track& track, double peak) {
    double top = 0.0;
    for (double x : track.samples) top = std::max(top, std::fabs(x));
    if (top <= 0.0) return;
    // A largest magnitude of 2.0 with peak 0.3 scales every sample by 0.15. A silent track is left
    // as it is.
    for (double& x : track.samples) x *= peak / top;
}

// [SECTION] WAV output

namespace {

// Least significant byte first, as the RIFF format requires.
void put_u32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void put_u16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

}  // namespace

bool write_wav(const std::string& path, const Track& track, std::string& error) {
    const uint32_t data_bytes = static_cast<uint32_t>(track.samples.size() * 2);
    std::vector<uint8_t> out;
    out.reserve(44 + data_bytes);
    out.insert(out.end(), {'R', 'I', 'F', 'F'});
    // The RIFF size counts everything after its own field: the 44-byte header minus 8, plus the
    // data.
    put_u32(out, 36 + data_bytes);
    out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    put_u32(out, 16);
    put_u16(out, 1);  // PCM
    put_u16(out, 1);  // mono
    put_u32(out, static_cast<uint32_t>(track.rate));
    // Byte rate and block align for 16-bit mono are 2 bytes per sample.
    put_u32(out, static_cast<uint32_t>(track.rate) * 2);
    put_u16(out, 2);
    put_u16(out, 16);
    out.insert(out.end(), {'d', 'a', 't', 'a'});
    put_u32(out, data_bytes);
    for (double x : track.samples) {
        const double clipped = std::max(-1.0, std::min(1.0, x));
        // Samples are clipped to [-1, 1] and scaled by 32767, so -1 becomes -32767.
        put_u16(out, static_cast<uint16_t>(static_cast<int16_t>(std::lround(clipped * 32767.0))));
    }
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        error = "cannot open " + path + " for writing";
        return false;
    }
    const bool ok = std::fwrite(out.data(), 1, out.size(), f) == out.size();
    // fclose is checked too, because buffered bytes can still fail to reach the file when it
    // closes.
    if (std::fclose(f) != 0 || !ok) {
        error = "cannot write " + path;
        return false;
    }
    return true;
}
