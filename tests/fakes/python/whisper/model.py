# The stand-in's model classes: enough for loading on the card by assignment.
import torch


class ModelDimensions:
    def __init__(self, n_mels=80, **rest):
        self.n_mels = n_mels


class Whisper:
    def __init__(self, dims):
        self.dims = dims
        self.device = "cpu"
        self.norm = torch.nn.LayerNorm()

    def load_state_dict(self, state, assign=False):
        self.assigned = assign

    def to(self, device):
        self.device = device
        return self

    def modules(self):
        return [self, self.norm]

    def eval(self):
        return self
