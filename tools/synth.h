// tools/synth.h — the small synthesiser behind brindle-assets: oscillators, envelopes, filters and a
// track buffer that notes are mixed into. A looping track wraps every note's tail around to its start, so
// the loop has no seam; a one-shot track simply ends. All randomness is a fixed-seed generator, so the
// same build always writes the same bytes.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

enum class Wave { Sine, Triangle, Saw, Square, Pulse25, Pulse12, Noise };

// Times in seconds, sustain as a 0-1 level. The note holds for its length, then releases.
struct Envelope {
    double attack = 0.005;
    double decay = 0.1;
    double sustain = 1.0;
    double release = 0.05;
};

struct Voice {
    Wave wave = Wave::Sine;
    double amp = 0.2;
    Envelope env;
    double cutoff_hz = 0.0;     // one-pole low-pass on the voice; 0 leaves it open
    int unison = 1;             // oscillators per note, spread over detune_cents
    double detune_cents = 0.0;
    std::function<double(double)> pitch_mod;  // factor on the frequency at track time t; empty for none
};

struct Track {
    int rate = 22050;
    bool loop = false;
    std::vector<double> samples;
};

Track make_track(int rate, double seconds, bool loop);
double midi_to_hz(double note);
uint32_t next_random();     // xorshift32, fixed seed
double random_bipolar();    // uniform in [-1, 1)
void reset_random(uint32_t seed);

// Adds f(t) for t in [0, length) seconds at `start`; wraps in a looping track, clips in a one-shot.
void render(Track& track, double start, double length, const std::function<double(double)>& f);
// One note: envelope x oscillator(s) x amp, release included after `length`.
void add_note(Track& track, const Voice& voice, double start, double length, double freq_hz);
// Simple drums for the music loops.
void add_kick(Track& track, double start, double amp);
void add_snare(Track& track, double start, double amp);
void add_hat(Track& track, double start, double amp);

// Whole-track processing. Looping tracks are processed circularly, so the seam stays continuous.
void low_pass(Track& track, double cutoff_hz);
void add_echo(Track& track, double delay_s, double feedback, double mix);
void add_hiss(Track& track, double amp, double cutoff_hz);
void normalise(Track& track, double peak);

// Writes 16-bit mono PCM; returns false with a reason in `error`.
bool write_wav(const std::string& path, const Track& track, std::string& error);

// The assets. Each returns a finished track.
Track make_click();
Track make_beep(int which);  // 1, 2 or 3
Track make_glitch();
Track make_chomp();
Track make_paddle_hit();
Track make_score();
Track make_crt_hum();
Track make_theme_default();
Track make_theme_retro();
Track make_theme_chiptune();
Track make_theme_vhs();
