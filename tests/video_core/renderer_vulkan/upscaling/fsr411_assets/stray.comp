#version 450
// A pass whose buffer names no resource the runner knows.
layout(local_size_x = 1) in;
layout(std430, binding = 0) buffer StrayWords { uint words[]; } StrayBuffer;
void main() {
    StrayBuffer.words[0] = 1u;
}
