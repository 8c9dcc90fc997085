import { LoadingScreen } from '../components/ui/loading-screen';

export default function Page() {
  return <LoadingScreen />;
}
